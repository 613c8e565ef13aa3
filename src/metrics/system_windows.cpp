// The machine measured through the Windows API: GetSystemTimes,
// GlobalMemoryStatusEx, GetDiskFreeSpaceExW, GetTickCount64, and the
// product name and version from the registry and the kernel.
#include <windows.h>

#include <bit>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "base/win32.h"
#include "metrics/procfs.h"
#include "metrics/system.h"

namespace corvane::metrics::system {

namespace {

std::uint64_t ticks(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// A text value under HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion.
std::string currentVersionText(const wchar_t* name) {
  wchar_t buf[512];
  DWORD size = sizeof buf;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", name,
                     RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) {
    return "";
  }
  std::size_t len = size / sizeof(wchar_t);
  while (len > 0 && buf[len - 1] == L'\0') --len;
  return base::narrow(std::wstring_view(buf, len));
}

std::optional<DWORD> currentVersionNumber(const wchar_t* name) {
  DWORD value = 0;
  DWORD size = sizeof value;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", name,
                     RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

// The kernel's own version: GetVersionEx answers what the program's
// manifest claims, RtlGetVersion what the system is.
using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);

std::optional<OSVERSIONINFOEXW> kernelVersion() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return std::nullopt;
  const auto fn = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
  if (fn == nullptr) return std::nullopt;
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (fn(&info) != 0) return std::nullopt;
  return info;
}

}  // namespace

base::Result<double> cpuPercent() {
  // One baseline for the whole process, as on every platform; zero counters
  // make the first call cover the time since boot. Kernel time includes
  // idle time.
  static std::mutex mu;
  static procfs::CpuTimes previous;
  std::lock_guard lock(mu);
  FILETIME idle{};
  FILETIME kernel{};
  FILETIME user{};
  if (!::GetSystemTimes(&idle, &kernel, &user)) return base::lastWindowsError("GetSystemTimes");
  procfs::CpuTimes now;
  now.total = ticks(kernel) + ticks(user);
  now.idle = ticks(idle);
  const double percent = procfs::busyPercent(previous, now);
  previous = now;
  return percent;
}

base::Result<double> memoryPercent() {
  MEMORYSTATUSEX st{};
  st.dwLength = sizeof st;
  if (!::GlobalMemoryStatusEx(&st)) return base::lastWindowsError("GlobalMemoryStatusEx");
  if (st.ullTotalPhys == 0) return base::Error("GlobalMemoryStatusEx: no physical memory");
  const std::uint64_t used =
      st.ullAvailPhys < st.ullTotalPhys ? st.ullTotalPhys - st.ullAvailPhys : 0;
  return static_cast<double>(used) * 100.0 / static_cast<double>(st.ullTotalPhys);
}

base::Result<DiskUsage> diskUsage(const std::string& path) {
  if (path.empty()) return base::Error("disk usage: invalid path");
  auto wide = base::widen(path);
  if (!wide) return base::Error("disk usage: invalid path");
  ULARGE_INTEGER total{};
  ULARGE_INTEGER totalFree{};
  // The volume's own free bytes, as df counts them, not the caller's quota.
  if (!::GetDiskFreeSpaceExW(wide->c_str(), nullptr, &total, &totalFree)) {
    return base::lastWindowsError("disk usage of " + path);
  }
  DiskUsage du;
  du.total = total.QuadPart;
  du.used = totalFree.QuadPart < du.total ? du.total - totalFree.QuadPart : 0;
  du.usedPercent =
      du.total == 0 ? 0 : static_cast<double>(du.used) * 100.0 / static_cast<double>(du.total);
  return du;
}

base::Result<std::uint64_t> uptimeSeconds() { return ::GetTickCount64() / 1000; }

base::Result<PlatformInfo> platformInfo() {
  const auto kernel = kernelVersion();
  std::string product = currentVersionText(L"ProductName");
  if (product.empty() && !kernel) return base::Error("platform information unavailable");
  PlatformInfo info;
  info.platform = product.empty() ? "Microsoft Windows" : product;
  // The family says what kind of installation this is.
  info.family = "Standalone Workstation";
  if (kernel && kernel->wProductType == VER_NT_DOMAIN_CONTROLLER) {
    info.family = "Server (Domain Controller)";
  } else if (kernel && kernel->wProductType == VER_NT_SERVER) {
    info.family = "Server";
  }
  // "10.0.19045.3803 Build 19045.3803": the kernel's version and the build
  // with its update revision.
  std::string build = currentVersionText(L"CurrentBuildNumber");
  if (build.empty() && kernel) build = std::to_string(kernel->dwBuildNumber);
  if (const auto ubr = currentVersionNumber(L"UBR"); ubr && !build.empty()) {
    build += "." + std::to_string(*ubr);
  }
  if (kernel) {
    info.release = std::to_string(kernel->dwMajorVersion) + "." +
                   std::to_string(kernel->dwMinorVersion) + "." +
                   std::to_string(kernel->dwBuildNumber);
  }
  if (!build.empty()) {
    if (!info.release.empty()) info.release += ' ';
    info.release += "Build " + build;
  }
  return info;
}

std::string hostName() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 256];
  DWORD n = static_cast<DWORD>(std::size(buf));
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return "";
  return base::narrow(std::wstring_view(buf, n));
}

int cpuCount() {
  // The processors this process may run on (its affinity), as on Linux.
  DWORD_PTR process = 0;
  DWORD_PTR systemMask = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &systemMask) && process != 0) {
    return std::popcount(static_cast<std::uint64_t>(process));
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int>(hw) : 1;
}

}  // namespace corvane::metrics::system
