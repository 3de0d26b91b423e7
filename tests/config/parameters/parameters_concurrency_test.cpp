// Window bindings, web-server tasks and the device loop share the
// parameters: sets from several threads while others read. Every read sees
// one whole record, never a mix, and the registry ends with the record the
// manager holds.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/crypto/password_cipher.h"
#include "config/parameters/parameters_manager.h"
#include "platform/registry/temp_registry.h"

namespace trel::parameters {
namespace {

constexpr int kWriters = 4, kSetsPerWriter = 40, kReaders = 3;

// Record number i: every field follows from i.
Parameters Numbered(int i) {
  Parameters p;
  p.SSLCertificate = "cert-" + std::to_string(i);
  p.SSLPrivate = *crypto::Encrypt("key-" + std::to_string(i));
  p.AdminPassword = *crypto::Encrypt("pw-" + std::to_string(i));
  p.IsInstalled = true;
  p.ShowStats = i % 2 == 1;
  p.StartupCheckUpdate = i % 3 == 0;
  return p;
}

int NumberOf(const Parameters& p) { return std::stoi(p.SSLCertificate.substr(5)); }

TEST(ParametersConcurrency, SetsReplaceWholeRecordsWhileOthersRead) {
  testing::TempRegistry registry;
  auto m = ParametersManager::NewParametersManager("HALDRIN");
  std::vector<Parameters> records;
  for (int i = 0; i < kWriters * kSetsPerWriter; ++i) records.push_back(Numbered(i));
  m->SetAllParameters(records[0]);

  std::atomic<int> announced = 0, writers_left = kWriters;
  m->SetDoUpdateParam([&] { announced.fetch_add(1); });

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int s = 0; s < kSetsPerWriter; ++s) {
        const Parameters& p = records[w * kSetsPerWriter + s];
        if (s % 2 == 0) {
          EXPECT_TRUE(m->SetAllParameters(p));
        } else {  // the page's way: secrets arrive encrypted
          WebParameters web = ToWebParameters(p);
          EXPECT_TRUE(m->SetAllWebParameters(web));
        }
      }
      writers_left.fetch_sub(1);
    });
  }
  std::atomic<long> reads = 0;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      while (writers_left.load() > 0) {
        Parameters p = m->GetAllParameters();
        ASSERT_EQ(p, records[NumberOf(p)]) << p.SSLCertificate;
        WebParameters web = m->GetAllWebParameters();
        Parameters from_web = records[std::stoi(web.SSLCertificate.substr(5))];
        ASSERT_EQ(web.AdminPassword.Encrypted(), from_web.AdminPassword);
        ASSERT_EQ(web.ShowStats, from_web.ShowStats);
        auto st = m->CheckAdmin("pw-0");
        ASSERT_TRUE(st || st.error().Is(kInvalidAdminPassword)) << st.error().Text();
        reads.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(announced.load(), kWriters * kSetsPerWriter);
  EXPECT_GT(reads.load(), 0);
  const Parameters last = m->GetAllParameters();
  EXPECT_EQ(last, records[NumberOf(last)]);
  // The registry holds exactly the record in memory.
  EXPECT_EQ(ParametersManager::NewParametersManager("HALDRIN")->GetAllParameters(), last);
}

}  // namespace
}  // namespace trel::parameters
