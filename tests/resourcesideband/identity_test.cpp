// The identity store: loading with its errors, issuing member certificates,
// pairing the server certificate with its key, and the private write.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "resourcesideband/identity.h"
#include "support/files.h"
#if defined(_WIN32)
#include "support/windows.h"
#endif

namespace corvane::resourcesideband {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kAgent = "0123456789abcdef";

#if defined(_WIN32)
// Who may do what to a file or directory: its DACL as "SID:mask" entries
// (allowing entries only; any other kind shows as "type N"), and whether it
// is protected from inheriting entries of its parent.
struct Access {
  bool isProtected = false;
  std::vector<std::string> entries;
};

Access accessOf(const fs::path& p) {
  Access out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    out.entries.push_back("unreadable");
    return out;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (::GetSecurityDescriptorControl(sd, &control, &revision)) {
    out.isProtected = (control & SE_DACL_PROTECTED) != 0;
  }
  if (dacl == nullptr) out.entries.push_back("no DACL: everyone");
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      out.entries.push_back("type " + std::to_string(header->AceType));
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    LPWSTR sid = nullptr;
    if (!::ConvertSidToStringSidW(&allowed->SidStart, &sid)) continue;
    char mask[16];
    std::snprintf(mask, sizeof mask, "%lx", static_cast<unsigned long>(allowed->Mask));
    out.entries.push_back(testsupport::utf8(sid) + ":" + mask);
    ::LocalFree(sid);
  }
  ::LocalFree(sd);
  std::sort(out.entries.begin(), out.entries.end());
  return out;
}

// The SID of this process's user, as text.
std::wstring userSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return L"?";
  std::vector<std::uint8_t> buf(256);
  DWORD size = 0;
  std::wstring out = L"?";
  if (::GetTokenInformation(token, TokenUser, buf.data(), static_cast<DWORD>(buf.size()),
                            &size)) {
    LPWSTR text = nullptr;
    if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
      out = text;
      ::LocalFree(text);
    }
  }
  ::CloseHandle(token);
  return out;
}

// Replaces the DACL of a directory with the one in SDDL text.
bool setAccess(const fs::path& p, const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr)) {
    return false;
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  const bool ok =
      ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) &&
      ::SetNamedSecurityInfoW(const_cast<wchar_t*>(p.c_str()), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, dacl, nullptr) == ERROR_SUCCESS;
  ::LocalFree(sd);
  return ok;
}
#endif

// A parsed certificate, for looking inside.
class Cert {
 public:
  explicit Cert(const base::Bytes& der) {
    gnutls_x509_crt_init(&crt_);
    const gnutls_datum_t d{const_cast<unsigned char*>(der.data()),
                           static_cast<unsigned>(der.size())};
    ok_ = gnutls_x509_crt_import(crt_, &d, GNUTLS_X509_FMT_DER) >= 0;
  }
  ~Cert() { gnutls_x509_crt_deinit(crt_); }
  Cert(const Cert&) = delete;
  Cert& operator=(const Cert&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }
  gnutls_x509_crt_t get() const { return crt_; }
  std::string commonName() const {
    char buf[256];
    std::size_t n = sizeof buf;
    if (gnutls_x509_crt_get_dn_by_oid(crt_, GNUTLS_OID_X520_COMMON_NAME, 0, 0, buf, &n) < 0) {
      return "";
    }
    return std::string(buf, n);
  }

 private:
  gnutls_x509_crt_t crt_ = nullptr;
  bool ok_ = false;
};

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = provision(kAgent, SystemClock::now() + 24h);
    ASSERT_TRUE(s) << s.error().text();
    store_ = std::move(*s);
    path_ = (dir_.path() / "store" / "resource.json").string();
  }

  // The names in the store's directory other than the store itself.
  std::vector<std::string> strays() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(fs::path(path_).parent_path())) {
      if (e.path().filename() != "resource.json") out.push_back(e.path().filename().string());
    }
    return out;
  }

  testsupport::TempDir dir_;
  Store store_;
  std::string path_;
};

TEST_F(IdentityTest, LoadingChecksIdentityMembersAndText) {
  ASSERT_TRUE(WritePrivate(path_, store_));
  auto loaded = loadStore(path_, kAgent);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_TRUE(loaded->Members.empty());
  EXPECT_EQ(loaded->CA, store_.CA);
  EXPECT_EQ(loaded->ServerKey, store_.ServerKey);

  struct Case {
    std::string name;
    std::string text;  // empty: no file
    const base::Sentinel* want;
  };
  std::string noMembers = storeText(store_);
  noMembers.replace(noMembers.find(",\n  \"members\": {}"), 17, "");
  std::string nullMembers = storeText(store_);
  nullMembers.replace(nullMembers.find("{}"), 2, "null");
  std::string extra = storeText(store_);
  extra.insert(1, "\n  \"comment\": [1, 2],");
  const std::vector<Case> cases = {
      {"missing members", noMembers, &kIdentityMismatch},
      {"null members", nullMembers, &kIdentityMismatch},
      {"unknown members ignored", extra, nullptr},
  };
  for (const Case& c : cases) {
    testsupport::writeFile(path_, c.text);
    auto r = loadStore(path_, kAgent);
    if (c.want == nullptr) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(base::is(r.error(), *c.want)) << c.name << ": " << r.error().text();
    }
  }
  ASSERT_TRUE(WritePrivate(path_, store_));
  auto other = loadStore(path_, "fedcba9876543210");
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::is(other.error(), kIdentityMismatch));

  testsupport::writeFile(path_, "{\"agent\": ");
  auto bad = loadStore(path_, kAgent);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("parse store"), std::string::npos) << bad.error().text();

  auto missing = loadStore((dir_.path() / "none.json").string(), kAgent);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::is(missing.error(), base::kNotExist)) << missing.error().text();
}

TEST_F(IdentityTest, IssueRefusesBadNamesAndRecordsNothing) {
  for (const auto& [group, resource] : std::vector<std::pair<std::string, std::string>>{
           {"g", std::string(65, 'r')}, {"g", "a b"}, {"", "r"}, {"g/h", "r"}, {"g", "é"}}) {
    auto c = store_.issue(group, resource, false, false, SystemClock::now() + 1h);
    ASSERT_FALSE(c) << group << " " << resource;
    EXPECT_TRUE(base::is(c.error(), kInvalidIdentity));
  }
  EXPECT_TRUE(store_.Members.empty());
  EXPECT_TRUE(store_.issue("g", std::string(64, 'r'), false, false, SystemClock::now() + 1h));
}

TEST_F(IdentityTest, IssuedCertificateIsAClientCertificateOfTheAuthority) {
  const auto before = SystemClock::now();
  const auto expires = before + 300s;
  auto c = store_.issue("group-1", "seat.a_1", false, true, expires);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->Agent, kAgent);
  EXPECT_EQ(c->Group, "group-1");
  EXPECT_EQ(c->Resource, "seat.a_1");
  EXPECT_EQ(c->CA, store_.CA);
  EXPECT_TRUE(c->Invitation);

  const std::string fp = fingerprint(c->Certificate);
  EXPECT_EQ(fp, base::hexEncode(base::sha256(c->Certificate)));
  EXPECT_EQ(fp.size(), 64u);
  ASSERT_EQ(store_.Members.count(fp), 1u);
  const member& m = store_.Members.at(fp);
  EXPECT_EQ(m.Group, "group-1");
  EXPECT_EQ(m.Resource, "seat.a_1");
  EXPECT_TRUE(m.Invitation);
  EXPECT_FALSE(m.Admin);
  EXPECT_FALSE(m.Revoked);

  Cert crt(c->Certificate);
  ASSERT_TRUE(crt.ok());
  const std::string cn = crt.commonName();
  EXPECT_EQ(cn.size(), 32u);
  EXPECT_EQ(cn.find_first_not_of("0123456789abcdef"), std::string::npos) << cn;
  const std::time_t notBefore = gnutls_x509_crt_get_activation_time(crt.get());
  EXPECT_LE(notBefore, SystemClock::to_time_t(before) - 59);
  EXPECT_GE(notBefore, SystemClock::to_time_t(before) - 61);
  EXPECT_EQ(gnutls_x509_crt_get_expiration_time(crt.get()), SystemClock::to_time_t(expires));
  unsigned usage = 0;
  unsigned critical = 0;
  ASSERT_GE(gnutls_x509_crt_get_key_usage(crt.get(), &usage, &critical), 0);
  EXPECT_EQ(usage, static_cast<unsigned>(GNUTLS_KEY_DIGITAL_SIGNATURE));
  char oid[128];
  std::size_t oidSize = sizeof oid;
  ASSERT_GE(gnutls_x509_crt_get_key_purpose_oid(crt.get(), 0, oid, &oidSize, nullptr), 0);
  EXPECT_STREQ(oid, GNUTLS_KP_TLS_WWW_CLIENT);
  oidSize = sizeof oid;
  EXPECT_LT(gnutls_x509_crt_get_key_purpose_oid(crt.get(), 1, oid, &oidSize, nullptr), 0);
  EXPECT_EQ(gnutls_x509_crt_get_ca_status(crt.get(), &critical), 0);
  EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(crt.get(), nullptr), GNUTLS_PK_EDDSA_ED25519);

  Cert ca(store_.CA);
  gnutls_x509_crt_t chain[] = {crt.get()};
  gnutls_x509_crt_t trusted[] = {ca.get()};
  unsigned verify = 0;
  ASSERT_GE(gnutls_x509_crt_list_verify(chain, 1, trusted, 1, nullptr, 0, 0, &verify), 0);
  EXPECT_EQ(verify, 0u);
}

TEST_F(IdentityTest, PairRefusesAKeyOfAnotherCertificate) {
  EXPECT_TRUE(pair(store_.ServerCert, store_.ServerKey));
  auto k = newKey();
  ASSERT_TRUE(k) << k.error().text();
  EXPECT_EQ(k->publicKey.size(), 32u);
  auto mismatch = pair(store_.ServerCert, k->pkcs8);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(base::is(mismatch.error(), kKeyMismatch));
  EXPECT_FALSE(pair(store_.ServerCert, base::Bytes{1, 2, 3}));
  EXPECT_FALSE(parseCertificate(base::Bytes{0x30, 0x00}));
}

TEST_F(IdentityTest, TemplateSerialIsPositiveAndRandom) {
  auto a = certificateTemplate("x", SystemClock::now() + 1h);
  auto b = certificateTemplate("x", SystemClock::now() + 1h);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->serial, b->serial);
  for (const auto& t : {*a, *b}) {
    // A positive, minimally encoded DER integer: 16 random bytes, behind a
    // zero byte exactly when their top bit is set, never a needless zero.
    EXPECT_EQ(t.serial[0] & 0x80, 0);
    ASSERT_TRUE(t.serial.size() == 16u || t.serial.size() == 17u) << t.serial.size();
    if (t.serial.size() == 17u) {
      EXPECT_EQ(t.serial[0], 0);
      EXPECT_NE(t.serial[1] & 0x80, 0);
    } else {
      EXPECT_NE(t.serial[0], 0);
    }
  }
  const std::string id = randomID();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_NE(id, randomID());
}

TEST_F(IdentityTest, WritePrivateIsIndentedPrivateAndAtomic) {
  auto c = store_.issue("g", "r", true, false, SystemClock::now() + 1h);
  ASSERT_TRUE(c);
  ASSERT_TRUE(WritePrivate(path_, store_));
  const std::string text = testsupport::readFile(path_);
  EXPECT_EQ(text, storeText(store_));
  EXPECT_EQ(text.substr(0, 14), "{\n  \"agent\": \"");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\n      \"admin\": true"), std::string::npos) << text;
#if defined(_WIN32)
  // Full access for this user and the system, nothing inherited.
  std::vector<std::string> userAndSystem = {testsupport::utf8(userSid()) + ":1f01ff",
                                            "S-1-5-18:1f01ff"};
  std::sort(userAndSystem.begin(), userAndSystem.end());
  for (const fs::path& p : {fs::path(path_), fs::path(path_).parent_path()}) {
    const Access a = accessOf(p);
    // Wine keeps the entries but not the flag that stops inheritance.
    if (!testsupport::underWine()) {
      EXPECT_TRUE(a.isProtected) << p;
    }
    EXPECT_EQ(a.entries, userAndSystem) << p;
  }
#else
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(path_).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
  EXPECT_TRUE(strays().empty());
}

TEST_F(IdentityTest, FailedWriteLeavesTheOldStoreAndNoTemporaryFile) {
  ASSERT_TRUE(WritePrivate(path_, store_));
  const std::string text = testsupport::readFile(path_);
  ASSERT_TRUE(store_.issue("g", "r2", false, false, SystemClock::now() + 1h));

  // The rename fails: the final name is a directory that is not empty.
  const std::string blocked = (fs::path(path_).parent_path() / "blocked").string();
  testsupport::writeFile(fs::path(blocked) / "x", "x");
  EXPECT_FALSE(WritePrivate(blocked, store_));
  for (const auto& name : strays()) EXPECT_EQ(name, "blocked");

  // No new file can be made in the directory (not for root, who may).
  const fs::path dir = fs::path(path_).parent_path();
#if defined(_WIN32)
  if (testsupport::underWine()) GTEST_SKIP() << "Wine does not enforce a directory's access list";
  // This user may list the directory and change its DACL back, nothing more.
  const std::wstring user = userSid();
  ASSERT_TRUE(setAccess(dir, L"D:P(A;;0x1600a9;;;" + user + L")"));
  EXPECT_FALSE(WritePrivate(path_, store_));
  ASSERT_TRUE(setAccess(dir, L"D:P(A;OICI;FA;;;" + user + L")(A;OICI;FA;;;SY)"));
#else
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(WritePrivate(path_, store_));
  fs::permissions(dir, fs::perms::owner_all);
#endif
  EXPECT_EQ(testsupport::readFile(path_), text);
  for (const auto& name : strays()) EXPECT_EQ(name, "blocked");
}

}  // namespace
}  // namespace corvane::resourcesideband
