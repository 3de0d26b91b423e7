/*
 * Tests ParametersManager against a temporary registry. The parameters key is made on the first
 * start, and a later start counts as installed. Secrets are stored encrypted and flags as DWORD
 * numbers, and the page sees only placeholders for secrets. A placeholder sent back keeps a
 * secret, and an empty value clears it. CheckAdmin accepts encrypted and legacy digest passwords.
 * A failed registry write still keeps the record in memory, and the change hook runs after every
 * set. FromPage decodes JSON the way the bindings do, and Stored opens the key read-only to
 * inspect what was written.
 */
#include "config/parameters/parameters_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <semaphore>
#include <thread>

#include "config/crypto/digest.h"
#include "config/crypto/password_cipher.h"
#include "platform/registry/temp_registry.h"

namespace trel::parameters {
namespace {

using registry::Hive;
using registry::Key;

// The key path that ParametersKeyPath builds for the name passed to NewParametersManager, as the
// first test checks.
const std::string kPath = "SOFTWARE\\VELDOR\\HALDRIN.asio\\parameters";
const std::string kHidden = "\u2463password hidden\u2463";

class ParametersManagerTest : public ::testing::Test {
 protected:
  std::unique_ptr<ParametersManager> Start() {
    return ParametersManager::NewParametersManager("HALDRIN");
  }
  // What the page would send: decoded as the bindings decode it.
  static WebParameters FromPage(const Json& json) {
    auto web = DecodeWebParameters(json);
    EXPECT_TRUE(web) << web.error().Text();
    // On a decode failure the failure is recorded, and an empty record is returned so the test can
    // go on.
    return web ? *web : WebParameters{};
  }
  static Key Stored() {
    auto key = Key::Open(Hive::kCurrentUser, kPath, registry::kRead);
    EXPECT_TRUE(key) << key.error().Text();
    return key ? std::move(*key) : Key();
  }

  testing::TempRegistry registry_;
};

TEST_F(ParametersManagerTest, FirstStartCreatesTheKeyAndTheNextStartIsInstalled) {
  EXPECT_EQ(ParametersKeyPath("HALDRIN"), kPath);
  // The key must be absent beforehand, so that the first start is the one that creates it.
  ASSERT_FALSE(Key::Open(Hive::kCurrentUser, kPath, registry::kRead));
  auto first = Start();
  EXPECT_TRUE(first->HasKey());
  EXPECT_TRUE(Key::Open(Hive::kCurrentUser, kPath, registry::kRead));
  Parameters p = first->GetAllParameters();
  // A fresh start is not installed, checks for updates, hides stats and has no admin password.
  EXPECT_FALSE(p.IsInstalled);
  EXPECT_TRUE(p.StartupCheckUpdate);
  EXPECT_FALSE(p.ShowStats);
  EXPECT_EQ(p.AdminPassword, "");

  // A later start on the existing key reports IsInstalled, although that flag is never written to
  // the registry, as the next test shows.
  EXPECT_TRUE(Start()->GetAllParameters().IsInstalled);

  // The first-run dialog's answer is kept for the next start.
  ASSERT_TRUE(first->SetAllWebParameters(FromPage({{"SSLCertificate", "CERT"},
                                                   {"SSLPrivate", "PRIVATE"},
                                                   {"AdminPassword", "admin"},
                                                   {"IsInstalled", true},
                                                   {"ShowStats", true},
                                                   {"StartupCheckUpdate", false}})));
  // A new manager reads only the registry, which shows what the web set stored.
  Parameters next = Start()->GetAllParameters();
  EXPECT_TRUE(next.IsInstalled);
  EXPECT_EQ(next.SSLCertificate, "CERT");
  EXPECT_EQ(next.SSLPrivate.Decrypt(), "PRIVATE");
  EXPECT_TRUE(next.ShowStats);
  EXPECT_FALSE(next.StartupCheckUpdate);
  EXPECT_TRUE(Start()->CheckAdmin("admin"));
}

TEST_F(ParametersManagerTest, SecretsAreStoredEncryptedAndFlagsAsNumbers) {
  auto m = Start();
  ASSERT_TRUE(m->SetAllWebParameters(
      FromPage({{"AdminPassword", "admin"}, {"SSLPrivate", "PRIVATE"}, {"ShowStats", true}})));
  Key key = Stored();
  auto admin = key.GetString("AdminPassword");
  ASSERT_TRUE(admin);
  // The stored value is not the plain text, yet it decrypts to the plain text with the test keys.
  EXPECT_NE(*admin, "admin");
  EXPECT_EQ(*crypto::Decrypt(*admin), "admin");
  EXPECT_EQ(*crypto::Decrypt(*key.GetString("SSLPrivate")), "PRIVATE");
  // StartupCheckUpdate is written as 1 from its default of true, while IsInstalled gets no value
  // at all.
  EXPECT_EQ(key.GetValue("ShowStats")->type, registry::kDword);
  EXPECT_EQ(*key.GetInteger("ShowStats"), 1u);
  EXPECT_EQ(*key.GetInteger("StartupCheckUpdate"), 1u);
  EXPECT_FALSE(key.GetValue("IsInstalled"));
}

TEST_F(ParametersManagerTest, PageSeesPlaceholdersOnly) {
  auto m = Start();
  // When nothing is set, the secrets show as empty strings, not as the placeholder.
  EXPECT_EQ(Json(m->GetAllWebParameters()),
            Json::parse(R"({"SSLCertificate":"","SSLPrivate":"","AdminPassword":"",)"
                        R"("IsInstalled":false,"ShowStats":false,"StartupCheckUpdate":true})"));
  ASSERT_TRUE(m->SetAllWebParameters(
      FromPage({{"SSLCertificate", "CERT"}, {"SSLPrivate", "PRIVATE"}, {"AdminPassword", "a"}})));
  Json shown = m->GetAllWebParameters();
  EXPECT_EQ(shown["AdminPassword"], kHidden);
  EXPECT_EQ(shown["SSLPrivate"], kHidden);
  EXPECT_EQ(shown["SSLCertificate"], "CERT");
  // The encrypted admin text never appears in what the page is given.
  EXPECT_EQ(shown.dump().find(m->GetAllParameters().AdminPassword), std::string::npos);
}

TEST_F(ParametersManagerTest, PlaceholderKeepsAndEmptyClearsEachSecret) {
  auto m = Start();
  ASSERT_TRUE(
      m->SetAllWebParameters(FromPage({{"AdminPassword", "first"}, {"SSLPrivate", "KEY"}})));
  const Parameters before = m->GetAllParameters();

  // The page sends back what it was shown, with other changes.
  ASSERT_TRUE(m->SetAllWebParameters(
      FromPage({{"AdminPassword", kHidden}, {"SSLPrivate", kHidden}, {"ShowStats", true}})));
  Parameters kept = m->GetAllParameters();
  EXPECT_EQ(kept.AdminPassword, before.AdminPassword);
  EXPECT_EQ(kept.SSLPrivate, before.SSLPrivate);
  EXPECT_TRUE(kept.ShowStats);
  EXPECT_TRUE(m->CheckAdmin("first"));

  ASSERT_TRUE(
      m->SetAllWebParameters(FromPage({{"AdminPassword", "second"}, {"SSLPrivate", kHidden}})));
  EXPECT_FALSE(m->CheckAdmin("first"));
  EXPECT_TRUE(m->CheckAdmin("second"));
  EXPECT_EQ(m->GetAllParameters().SSLPrivate, before.SSLPrivate);

  ASSERT_TRUE(m->SetAllWebParameters(FromPage({{"AdminPassword", ""}, {"SSLPrivate", ""}})));
  EXPECT_EQ(m->GetAllParameters().AdminPassword, "");
  EXPECT_EQ(m->GetAllParameters().SSLPrivate, "");
  // With no password stored, only empty input is accepted, and the registry holds an empty string.
  EXPECT_TRUE(m->CheckAdmin(""));
  EXPECT_EQ(*Stored().GetString("AdminPassword"), "");
}

TEST_F(ParametersManagerTest, CheckAdmin) {
  struct Case {
    const char* name;
    std::string stored;  // written to the registry before start
    std::string given;
    const Sentinel* error;  // nullptr: accepted
  };
  const std::string encrypted = *crypto::Encrypt("open sesame");
  // Encrypted passwords must match exactly, so a trailing space fails. A stored MD5 digest is
  // matched against the digest of the input, so giving the digest itself fails. Stored text that
  // is neither is rejected as invalid Base64.
  const std::vector<Case> cases = {
      {"no password, empty given", "", "", nullptr},
      {"no password, any other given", "", "x", &kInvalidAdminPassword},
      {"no password, placeholder given", "", kHidden, &kInvalidAdminPassword},
      {"encrypted, right", encrypted, "open sesame", nullptr},
      {"encrypted, wrong", encrypted, "open sesame ", &kInvalidAdminPassword},
      {"encrypted, empty given", encrypted, "", &kInvalidAdminPassword},
      {"legacy digest, right", crypto::Md5Hex("letmein"), "letmein", nullptr},
      {"legacy digest, wrong", crypto::Md5Hex("letmein"), "LetMeIn", &kInvalidAdminPassword},
      {"legacy digest, empty given", crypto::Md5Hex("letmein"), "", &kInvalidAdminPassword},
      {"legacy digest, digest given", crypto::Md5Hex("letmein"), crypto::Md5Hex("letmein"),
       &kInvalidAdminPassword},
      {"stored text is no Base64", "let me in", "let me in", &crypto::kIllegalBase64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The value is written to the registry before each start, so CheckAdmin reads it through a
    // fresh manager.
    ASSERT_TRUE(Key::Create(Hive::kCurrentUser, kPath, registry::kReadWrite)
                    ->SetString("AdminPassword", c.stored));
    auto st = Start()->CheckAdmin(c.given);
    if (!c.error) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(*c.error)) << st.error().Text();
    }
  }
  // The stored value left over from the loop is "let me in". Base64 decoding stops at the space at
  // index 3, which gives this message.
  EXPECT_EQ(Start()->CheckAdmin("x").error().Text(), "illegal base64 data at input byte 3");
}

// TREL_REGISTRY_DIR is pointed below a regular file, so no registry key can be made. Sets fail
// with kSaveFailed, yet the record in memory still changes, and Load and Save fail.
TEST_F(ParametersManagerTest, WithoutAKeyTheRecordLivesInMemoryOnly) {
  // A registry folder that cannot be made: below a plain file.
  const std::string blocked = registry_.Dir() + "/file";
  { std::ofstream(blocked) << "x"; }
  ::setenv("TREL_REGISTRY_DIR", (blocked + "/registry").c_str(), 1);
  auto m = Start();
  EXPECT_FALSE(m->HasKey());
  EXPECT_FALSE(m->GetAllParameters().IsInstalled);
  Parameters p = m->GetAllParameters();
  p.SSLCertificate = "CERT";
  auto st = m->SetAllParameters(p);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kSaveFailed));
  EXPECT_EQ(st.error().Text(), "failed to save configuration in registry");
  EXPECT_EQ(m->GetAllParameters().SSLCertificate, "CERT");
  auto loaded = m->Load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Text(), "failed to laod configuration in registry");
  EXPECT_TRUE(m->Save().error().Is(kSaveFailed));
}

// A string where a DWORD flag is expected makes Load fail, and IsInstalled stays false.
TEST_F(ParametersManagerTest, LoadFailureLeavesIsInstalledFalse) {
  ASSERT_TRUE(
      Key::Create(Hive::kCurrentUser, kPath, registry::kReadWrite)->SetString("ShowStats", "yes"));
  auto m = Start();
  EXPECT_FALSE(m->GetAllParameters().IsInstalled);
  EXPECT_TRUE(m->Load().error().Is(kLoadFailed));
}

// The hook runs once per successful set, and the new record is already readable inside it. Setting
// the hook to nullptr stops the announcements.
TEST_F(ParametersManagerTest, EveryChangeIsAnnouncedAfterItIsInPlace) {
  auto m = Start();
  int announced = 0;
  std::string seen;
  m->SetDoUpdateParam([&] {
    ++announced;
    seen = m->GetAllParameters().SSLCertificate;  // the lock is free during the hook
  });
  Parameters p;
  p.SSLCertificate = "one";
  ASSERT_TRUE(m->SetAllParameters(p));
  EXPECT_EQ(announced, 1);
  EXPECT_EQ(seen, "one");
  ASSERT_TRUE(m->SetAllWebParameters(FromPage({{"SSLCertificate", "two"}})));
  EXPECT_EQ(announced, 2);
  EXPECT_EQ(seen, "two");
  m->SetDoUpdateParam(nullptr);
  ASSERT_TRUE(m->SetAllParameters(p));
  EXPECT_EQ(announced, 2);
}

// The hook may wait for the device loop (a queue without buffer): the set
// waits with it, and others can read the new record meanwhile.
TEST_F(ParametersManagerTest, SetWaitsForTheReceiver) {
  auto m = Start();
  std::binary_semaphore in_hook(0), taken(0);
  std::atomic<bool> set_returned = false;
  m->SetDoUpdateParam([&] {
    in_hook.release();
    taken.acquire();
  });
  std::thread setter([&] {
    Parameters p;
    p.ShowStats = true;
    EXPECT_TRUE(m->SetAllParameters(p));
    set_returned = true;
  });
  // Once in_hook is released, the setter is inside the hook. The new record and CheckAdmin already
  // work while SetAllParameters has not yet returned, and taken lets it finish.
  in_hook.acquire();
  EXPECT_TRUE(m->GetAllParameters().ShowStats);
  EXPECT_TRUE(m->CheckAdmin(""));
  EXPECT_FALSE(set_returned);
  taken.release();
  setter.join();
  EXPECT_TRUE(set_returned);
}

// A JSON array, a string for a flag, a number for text, null for a password and 1 for a flag are
// each rejected with kInvalidWebParameters. Unknown keys are ignored, and missing fields take
// their defaults.
TEST(WebParametersJson, DecodingChecksTypes) {
  testing::TempRegistry registry;
  for (const char* text : {R"([])", R"({"ShowStats":"yes"})", R"({"SSLCertificate":5})",
                           R"({"AdminPassword":null})", R"({"IsInstalled":1})"}) {
    SCOPED_TRACE(text);
    auto web = DecodeWebParameters(Json::parse(text));
    ASSERT_FALSE(web);
    EXPECT_TRUE(web.error().Is(kInvalidWebParameters)) << web.error().Text();
  }
  auto web = DecodeWebParameters(Json::parse(R"({"ShowStats":true,"Unknown":1})"));
  ASSERT_TRUE(web);
  EXPECT_TRUE(web->ShowStats);
  EXPECT_TRUE(web->StartupCheckUpdate);
  EXPECT_EQ(web->AdminPassword.Encrypted(), "");
}

}  // namespace
}  // namespace trel::parameters
