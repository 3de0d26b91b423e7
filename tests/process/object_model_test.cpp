// The engine object model over a fake engine library: parameter sets, bus,
// instance life cycle with its update activity, web servers, clients,
// streaming, metadata and converters.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/utf.h"
#include "engine_fixture.h"
#include "log/log.h"
#include "process/dynlib/errors.h"
#include "process/procloader/audio_converter.h"
#include "process/procloader/bus.h"
#include "process/procloader/client.h"
#include "process/procloader/errors.h"
#include "process/procloader/instance.h"
#include "process/procloader/parameters.h"
#include "process/procloader/sample_format.h"
#include "process/procloader/webserver.h"

namespace trel::procloader {
namespace {

using testing::FakeEngine;

// Stands for an I/O failure in test readers and writers; the tests check that ProcessAudio returns
// it unchanged.
constexpr Sentinel kBroken{"broken pipe"};

// Creates a fresh parameter set and an instance with `frames` per chunk. On failure it records a
// non-fatal expectation and returns null, so callers can ASSERT on the result.
std::shared_ptr<Instance> Create(FakeEngine& engine, uint32_t frames = 128) {
  auto params = engine.process->NewParameters();
  EXPECT_TRUE(params);
  auto instance = engine.process->CreateInstance2(**params, "/tmp/unused", 0, frames);
  EXPECT_TRUE(instance) << instance.error().Text();
  return instance ? *instance : nullptr;
}

// The expected values are those of the default "engine" fixture variant.
TEST(Description, AnswersComeFromTheLibrary) {
  FakeEngine engine;
  Process& p = *engine.process;
  EXPECT_EQ(p.GetVersion(), "fixture 1.0");
  EXPECT_EQ(p.GetChunkSizeInFrames(), 128u);
  EXPECT_EQ(p.GetChannelCount(), 2u);
  EXPECT_EQ(p.GetAudioInputCount(), 1u);
  EXPECT_EQ(p.GetAudioOutputCount(), 1u);
  EXPECT_EQ(p.GetSampleRate(), 48000u);
  EXPECT_TRUE(p.HasWebServer());
}

TEST(Description, PossibleChunkSizesWithAndWithoutTheOptionalEntry) {
  FakeEngine full;
  EXPECT_EQ(full.process->GetPossibleChunkSizeInFrames(), (std::vector<uint32_t>{64, 128, 256}));
  FakeEngine bare("engine_no_optional");
  // Without the optional entry, the list falls back to the single chunk size the process reports,
  // 128.
  EXPECT_EQ(bare.process->GetPossibleChunkSizeInFrames(), (std::vector<uint32_t>{128}));
  EXPECT_FALSE(bare.process->HasWebServer());
}

TEST(SampleFormat, BytesPerSample) {
  // Codes 1 to 8 have byte widths, while code 0, code 9 and negative codes give 0.
  const int expected[] = {0, 2, 2, 3, 3, 4, 4, 4, 4, 0};
  for (int code = 0; code <= 9; ++code) EXPECT_EQ(Bytes(code), expected[code]) << code;
  EXPECT_EQ(Bytes(-1), 0);
}

TEST(Parameters, SetGetAndUnknownKeyIsEmpty) {
  FakeEngine engine;
  auto params = engine.process->NewParameters();
  ASSERT_TRUE(params);
  (*params)->Set("STATE_FILENAME", "état.json");
  EXPECT_EQ((*params)->Get("STATE_FILENAME"), "état.json");
  EXPECT_EQ((*params)->Get("NO_SUCH_KEY"), "");
  EXPECT_EQ(engine.Counter("parameter_values"), 0);  // every value released
  EXPECT_NE((*params)->Native(), nullptr);
}

// Two Closes followed by a reset lower the counter by exactly one, so neither the second Close nor
// the destruction frees again.
TEST(Parameters, CloseFreesOnce) {
  FakeEngine engine;
  long before = engine.Counter("parameters");
  auto params = engine.process->NewParameters();
  ASSERT_TRUE(params);
  EXPECT_EQ(engine.Counter("parameters"), before + 1);
  (*params)->Close();
  (*params)->Close();
  params->reset();
  EXPECT_EQ(engine.Counter("parameters"), before);
}

// SetBus links the bus into the parameter set, counted once. After Close, Native is null and the
// second Close changes nothing.
TEST(Bus, CreatedLinkedAndFreedOnce) {
  FakeEngine engine;
  long before = engine.Counter("buses");
  auto bus = engine.process->NewBus();
  ASSERT_TRUE(bus);
  auto params = engine.process->NewParameters();
  long links = engine.Counter("bus_links");
  (*params)->SetBus(**bus);
  EXPECT_EQ(engine.Counter("bus_links"), links + 1);
  (*bus)->Close();
  (*bus)->Close();
  EXPECT_EQ((*bus)->Native(), nullptr);
  EXPECT_EQ(engine.Counter("buses"), before);
}

// With the bus entries absent, the error is the sentinel's own text with no symbol detail
// appended, unlike load's failures.
TEST(Bus, AbsentEntriesGiveTheBareSentinel) {
  FakeEngine engine("engine_no_optional");
  auto bus = engine.process->NewBus();
  ASSERT_FALSE(bus);
  EXPECT_TRUE(bus.error().Is(dynlib::kMissingFunction));
  EXPECT_EQ(bus.error().Text(), "missing function in dynamic library");
}

// Creating an instance starts one update activity and waits for it with a 3000 ms ready timeout.
// Close ends that activity, and the fixture's exit_before_stop counter staying 0 confirms it ended
// first.
TEST(Instance, CreateRunsTheUpdateActivityAndCloseEndsIt) {
  FakeEngine engine;
  long instances = engine.Counter("instances");
  auto instance = Create(engine);
  ASSERT_TRUE(instance);
  EXPECT_NE(instance->Native(), nullptr);
  EXPECT_EQ(engine.Counter("running_updates"), 1);
  EXPECT_EQ(engine.Counter("ready_timeout"), 3000);
  EXPECT_EQ(instance->GetChunkFrames(), 128u);
  instance->Close();
  EXPECT_EQ(instance->Native(), nullptr);
  EXPECT_EQ(engine.Counter("running_updates"), 0);
  EXPECT_EQ(engine.Counter("instances"), instances);
  EXPECT_EQ(engine.Counter("exit_before_stop"), 0);
  instance->Close();  // the second close does nothing
  EXPECT_EQ(engine.Counter("instances"), instances);
}

// FILE_MODE "1" raises the ready timeout from the default 3000 ms to 20000 ms.
TEST(Instance, FileModeWaitsTwentySeconds) {
  FakeEngine engine;
  auto params = engine.process->NewParameters();
  (*params)->Set("FILE_MODE", "1");
  auto instance = engine.process->CreateInstance(**params, "/tmp/unused", 0);
  ASSERT_TRUE(instance);
  EXPECT_EQ(engine.Counter("ready_timeout"), 20000);
}

// The instance keeps its native handle after its parameter set is closed.
TEST(Instance, ParameterSetMayBeClosedRightAfter) {
  FakeEngine engine;
  auto params = engine.process->NewParameters();
  auto instance = engine.process->CreateInstance(**params, "/tmp/unused", 0);
  ASSERT_TRUE(instance);
  (*params)->Close();
  EXPECT_NE((*instance)->Native(), nullptr);
  (*instance)->Close();
}

// With InitProcess3 the library judges the chunk size itself, so it accepts 64 and 256 and refuses
// 100, giving kFailed. Without that entry only the reported size 128 is accepted, and 64 fails
// with kUnsupportedFramesPerChunk before any init call. Buffers hold frames times 2 floats, for
// example 128 floats for 64 frames.
TEST(Instance, ChunkSizeWithAndWithoutInitProcess3) {
  struct Case {
    const char* variant;
    uint32_t frames;
    const Sentinel* error;  // null: created with that chunk
    const char* init;
  } cases[] = {
      {"engine", 64, nullptr, "init3"},
      {"engine", 256, nullptr, "init3"},
      {"engine", 100, &kFailed, "init3"},  // the library refuses it
      {"engine_no_optional", 128, nullptr, "init2"},
      {"engine_no_optional", 64, &kUnsupportedFramesPerChunk, nullptr},
  };
  for (const auto& c : cases) {
    FakeEngine engine(c.variant);
    long init_calls = c.init ? engine.Counter(c.init) : 0;
    auto params = engine.process->NewParameters();
    auto instance = engine.process->CreateInstance2(**params, "/tmp/unused", 0, c.frames);
    // The unsupported case has no init counter to check, because it never reaches the library.
    if (c.init) {
      EXPECT_EQ(engine.Counter(c.init), init_calls + 1) << c.variant << c.frames;
    }
    if (c.error) {
      ASSERT_FALSE(instance) << c.variant << " " << c.frames;
      EXPECT_TRUE(instance.error().Is(*c.error)) << instance.error().Text();
      EXPECT_EQ(instance.error().Text(), c.error->text);
    } else {
      ASSERT_TRUE(instance) << instance.error().Text();
      EXPECT_EQ((*instance)->GetChunkFrames(), c.frames);
      EXPECT_EQ((*instance)->BufferInFloats().size(), c.frames * 2);
      EXPECT_EQ((*instance)->BufferOutFloats().size(), c.frames * 2);
    }
  }
}

TEST(Instance, NullFromTheLibraryIsFailed) {
  FakeEngine engine;
  auto params = engine.process->NewParameters();
  (*params)->Set("FAIL_INIT", "1");
  // FAIL_INIT makes the fixture return a null instance, which is reported as plain "failed".
  auto instance = engine.process->CreateInstance(**params, "/tmp/unused", 0);
  ASSERT_FALSE(instance);
  EXPECT_EQ(instance.error().Text(), "failed");
}

// Threads of this process, from /proc.
size_t ThreadCount() {
  // Counts the entries of /proc/self/task, one per thread of this process.
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

// A never-ready variant must end in kTimeout after Terminate and ExitProcess. The thread count
// equal to the earlier one shows the update thread was joined, not just told to stop.
TEST(Instance, ReadyTimeoutTerminatesAndClosesWithoutLeaks) {
  FakeEngine engine("engine_never_ready");
  long instances = engine.Counter("instances");
  size_t threads = ThreadCount();
  auto params = engine.process->NewParameters();
  auto instance = engine.process->CreateInstance(**params, "/tmp/unused", 0);
  ASSERT_FALSE(instance);
  EXPECT_TRUE(instance.error().Is(kTimeout));
  EXPECT_EQ(instance.error().Text(), "timeout");
  EXPECT_EQ(engine.Counter("terminated"), 1);
  EXPECT_EQ(engine.Counter("instances"), instances);  // ExitProcess ran
  EXPECT_EQ(engine.Counter("running_updates"), 0);    // the update thread ended
  EXPECT_EQ(engine.Counter("exit_before_stop"), 0);
  EXPECT_EQ(ThreadCount(), threads);  // and was joined
}

// Close gives each open server a 2000 ms stop before the instance exits, so two servers add 4000
// ms.
TEST(Instance, CloseStopsItsWebServersFirst) {
  FakeEngine engine;
  auto instance = Create(engine);
  long servers = engine.Counter("servers");
  long stop_ms = engine.Counter("server_stop_ms");
  auto a = instance->Webserver(8080, 0);
  auto b = instance->Webserver(8081, 0);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(engine.Counter("servers"), servers + 2);
  EXPECT_EQ((*a)->Status(), (std::pair<bool, bool>{true, true}));
  instance->Close();
  EXPECT_EQ(engine.Counter("servers"), servers);
  EXPECT_EQ(engine.Counter("server_stop_ms"), stop_ms + 4000);  // 2 s each
  EXPECT_EQ(engine.Counter("exit_before_stop"), 0);
}

TEST(WebServer, StopLeavesTheListAndFailuresAreReported) {
  FakeEngine engine;
  auto instance = Create(engine);
  long servers = engine.Counter("servers");
  // The fixture refuses port 0, so creation fails with the bare "failed" text.
  auto refused = instance->Webserver(0, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "failed");

  auto server = instance->Webserver(8090, 0);
  ASSERT_TRUE(server);
  // A stopped server leaves the instance's list; the second Stop succeeds without reaching the
  // library again.
  EXPECT_TRUE((*server)->Stop(std::chrono::milliseconds(500)));
  EXPECT_TRUE((*server)->Stop(std::chrono::milliseconds(500)));  // already stopped
  EXPECT_EQ(engine.Counter("servers"), servers);

  // The fixture's server on port 13 refuses to stop, and Stop reports that as "failed".
  auto stubborn = instance->Webserver(13, 0);
  ASSERT_TRUE(stubborn);
  auto stopped = (*stubborn)->Stop(std::chrono::milliseconds(500));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Text(), "failed");

  // For port 7 the fixture reports only the second status flag as set.
  auto second_flag_only = instance->Webserver(7, 0);
  EXPECT_EQ((*second_flag_only)->Status(), (std::pair<bool, bool>{false, true}));
  long stop_ms = engine.Counter("server_stop_ms");
  instance->Close();
  // 8090 was stopped already and is not stopped again; 7 is, with 2 s.
  EXPECT_EQ(engine.Counter("server_stop_ms"), stop_ms + 2000);
}

TEST(WebServer, AbsentEntries) {
  FakeEngine engine("engine_no_optional");
  auto instance = Create(engine);
  auto server = instance->Webserver(8080, 0);
  ASSERT_FALSE(server);
  EXPECT_TRUE(server.error().Is(dynlib::kMissingFunction));
  // A server object built by hand over a process lacking the entries answers both flags false, and
  // Stop reports kMissingFunction.
  WebServer orphan(engine.process, 5, {});
  EXPECT_EQ(orphan.Status(), (std::pair<bool, bool>{false, false}));
  EXPECT_TRUE(orphan.Stop(std::chrono::milliseconds(1)).error().Is(dynlib::kMissingFunction));
  auto params = engine.process->NewParameters();
  auto process_server = engine.process->Webserver(9000, 0, "127.0.0.1", 0, **params);
  EXPECT_TRUE(process_server.error().Is(dynlib::kMissingFunction));
}

TEST(WebServer, ProcessLevelServer) {
  FakeEngine engine;
  auto params = engine.process->NewParameters();
  auto server = engine.process->Webserver(9000, 0, "127.0.0.1", 0, **params);
  ASSERT_TRUE(server);
  EXPECT_EQ((*server)->Id(), 9000);
  EXPECT_TRUE((*server)->Stop(std::chrono::milliseconds(100)));
  auto refused = engine.process->Webserver(0, 0, "127.0.0.1", 0, **params);
  EXPECT_EQ(refused.error().Text(), "failed");
}

// Terminate counts as success when there is nothing to do, whether after Close or without the
// entry. SaveState instead reports kMissingFunction, and the "save_fails" metadata key makes the
// fixture fail the save.
TEST(Instance, TerminateAndSaveState) {
  FakeEngine engine;
  auto instance = Create(engine);
  EXPECT_TRUE(instance->Terminate());
  EXPECT_TRUE(instance->SaveState());
  ASSERT_TRUE(instance->SetMetadata("save_fails", "1"));
  EXPECT_EQ(instance->SaveState().error().Text(), "failed");
  instance->Close();
  EXPECT_TRUE(instance->Terminate());  // no handle

  FakeEngine bare("engine_no_optional");
  auto plain = Create(bare);
  EXPECT_TRUE(plain->Terminate());  // no entry
  EXPECT_TRUE(plain->SaveState().error().Is(dynlib::kMissingFunction));
}

// Metadata added to the parameter set before creation comes back from GetMetadataInfos as a map,
// with non-ASCII values intact.
TEST(Instance, InitialMetadataReachesTheInstance) {
  FakeEngine engine;
  auto params = engine.process->NewParameters();
  (*params)->AddInitialMetadata("device", "Carte son « A »");
  (*params)->AddInitialMetadata("slot", "2");
  EXPECT_EQ((*params)->GetInitialMetadata().size(), 2u);
  auto instance = engine.process->CreateInstance(**params, "/tmp/unused", 0);
  ASSERT_TRUE(instance);
  auto infos = (*instance)->GetMetadataInfos();
  EXPECT_EQ(infos,
            (std::map<std::string, std::string>{{"device", "Carte son « A »"}, {"slot", "2"}}));
}

// Without the metadata entries, SetMetadata reports kMissingFunction while GetMetadataInfos gives
// an empty map, not an error.
TEST(Instance, MetadataWithoutTheEntries) {
  FakeEngine engine("engine_no_optional");
  auto instance = Create(engine);
  EXPECT_TRUE(instance->SetMetadata("a", "b").error().Is(dynlib::kMissingFunction));
  EXPECT_TRUE(instance->GetMetadataInfos().empty());
}

TEST(InstanceDeathTest, KeyWithoutValueIsFatal) {
  // The "threadsafe" style re-executes the test binary for the child, which matters because the
  // engine starts threads. The "broken" key makes the fixture hand back a key with no value, which
  // must end the process with code 1 and the matched message.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        log::Init(log::kInfo);
        FakeEngine engine;
        auto instance = Create(engine);
        (void)instance->SetMetadata("broken", "x");
        instance->GetMetadataInfos();
      },
      ::testing::ExitedWithCode(1), "GetMetadataInfos returned key without value");
}

// The UTF-8 name must reach the library as UTF-16, including the emoji as a surrogate pair. The
// fixture exposes the last received name through haldrin_fixture_InformName.
TEST(Instance, InformChangeSendsTheNameAsUtf16) {
  FakeEngine engine;
  auto instance = Create(engine);
  ASSERT_TRUE(instance->PresetManager_InformChange("Présence Ω 🎤", 3));
  auto name = engine.Symbol<const char16_t* (*)()>("haldrin_fixture_InformName")();
  EXPECT_EQ(std::u16string(name), u"Présence Ω 🎤");
  EXPECT_EQ(engine.Counter("inform_kind"), 3);

  FakeEngine bare("engine_no_optional");
  auto plain = Create(bare);
  EXPECT_TRUE(plain->PresetManager_InformChange("x", 1).error().Is(dynlib::kMissingFunction));
}

TEST(Instance, BuffersDelayAndInPlaceProcessing) {
  FakeEngine engine;
  auto instance = Create(engine);
  // The fixture reports a delay of 256 and doubles each sample, so after in-place processing
  // out[i] equals 2*i. GetBufferIn is the same memory that BufferInFloats spans.
  EXPECT_EQ(instance->GetEstimatedDelay(), 256u);
  EXPECT_EQ(instance->GetBufferIn(), instance->BufferInFloats().data());
  auto in = instance->BufferInFloats();
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i);
  instance->ProcessAudioInPlace();
  auto out = instance->BufferOutFloats();
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], 2.0f * i);
}

// Reads from `data` in pieces of `piece` bytes.
AudioReader PieceReader(const std::vector<float>& data, size_t piece, size_t& offset) {
  // Each call copies at most `piece` bytes, limited by the buffer and by what remains, and returns
  // 0 at the end. `data` and `offset` are held by reference and must outlive the reader. For
  // example, with piece 100 a 1024-byte chunk takes 11 calls: ten of 100 bytes and one of 24.
  return [&data, piece, &offset](std::span<std::byte> buffer) -> Result<size_t> {
    size_t total = data.size() * sizeof(float);
    size_t n = std::min({piece, buffer.size(), total - offset});
    std::memcpy(buffer.data(), reinterpret_cast<const std::byte*>(data.data()) + offset, n);
    offset += n;
    return n;
  };
}

TEST(Instance, ProcessAudioStreamsWholeChunksAndPadsTheLast) {
  FakeEngine engine;
  auto instance = Create(engine);
  // 128 frames times 2 channels gives 256 floats, or 1024 bytes, per chunk. 640 input floats make
  // 2.5 chunks, so three whole chunks are written, and the last is half zero padding.
  const size_t chunk_floats = 128 * 2;
  std::vector<float> input(chunk_floats * 5 / 2);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i + 1);
  size_t offset = 0;
  std::vector<float> output;
  std::vector<size_t> writes;
  auto status = instance->ProcessAudio(
      PieceReader(input, 100, offset), [&](std::span<const std::byte> chunk) -> Status {
        writes.push_back(chunk.size());
        const auto* f = reinterpret_cast<const float*>(chunk.data());
        output.insert(output.end(), f, f + chunk.size() / 4);
        return Ok();
      });
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(writes, (std::vector<size_t>{1024, 1024, 1024}));
  ASSERT_EQ(output.size(), chunk_floats * 3);
  for (size_t i = 0; i < input.size(); ++i) ASSERT_EQ(output[i], 2 * input[i]) << i;
  for (size_t i = input.size(); i < output.size(); ++i) ASSERT_EQ(output[i], 0.0f) << i;
}

// A read failure after part of a chunk: that part is still processed and
// written as a whole chunk, then the failure is returned.
TEST(Instance, ProcessAudioWritesThePartialChunkBeforeAReadFailure) {
  FakeEngine engine;
  auto instance = Create(engine);
  const size_t chunk_bytes = 128 * 2 * sizeof(float);
  struct Case {
    size_t before_failure;  // bytes delivered before the reader fails
    size_t writes;
  } cases[] = {{100, 1}, {chunk_bytes + 100, 2}, {chunk_bytes, 1}, {0, 0}};
  for (const auto& c : cases) {
    // The input holds one float more than the cases deliver, so PieceReader never runs short
    // before the failure point.
    std::vector<float> input(c.before_failure / sizeof(float) + 1);
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i + 1);
    size_t offset = 0;
    auto pieces = PieceReader(input, 64, offset);
    auto reader = [&](std::span<std::byte> buffer) -> Result<size_t> {
      if (offset >= c.before_failure) return Fail(kBroken);
      // The buffer is trimmed so the inner reader never passes the failure point. In the
      // chunk_bytes+100 case, the second chunk gets 100 bytes and then the failure.
      return pieces(buffer.first(std::min(buffer.size(), c.before_failure - offset)));
    };
    std::vector<float> output;
    size_t writes = 0;
    auto status = instance->ProcessAudio(reader, [&](std::span<const std::byte> chunk) -> Status {
      EXPECT_EQ(chunk.size(), chunk_bytes);
      ++writes;
      const auto* f = reinterpret_cast<const float*>(chunk.data());
      output.insert(output.end(), f, f + chunk.size() / sizeof(float));
      return Ok();
    });
    EXPECT_TRUE(!status && status.error().Is(kBroken)) << c.before_failure;
    ASSERT_EQ(writes, c.writes) << c.before_failure;
    const size_t delivered = c.before_failure / sizeof(float);
    for (size_t i = 0; i < output.size(); ++i) {
      // Samples past what was delivered are zero padding, and the doubling leaves them zero.
      ASSERT_EQ(output[i], i < delivered ? 2 * input[i] : 0.0f) << c.before_failure << " " << i;
    }
  }
}

TEST(Instance, ProcessAudioStopsAtReadOrWriteFailure) {
  FakeEngine engine;
  auto instance = Create(engine);
  int reads = 0;
  // This reader fills one whole chunk, then fails. That chunk is written once before the error
  // returns.
  auto failing_reader = [&](std::span<std::byte> buffer) -> Result<size_t> {
    if (++reads > 1) return Fail(kBroken);
    std::memset(buffer.data(), 0, buffer.size());
    return buffer.size();
  };
  int writes = 0;
  auto status = instance->ProcessAudio(failing_reader, [&](std::span<const std::byte>) -> Status {
    ++writes;
    return Ok();
  });
  EXPECT_TRUE(status.error().Is(kBroken));
  EXPECT_EQ(writes, 1);

  // The endless reader never ends on its own, so only the third write's failure stops the stream.
  auto endless = [](std::span<std::byte> buffer) -> Result<size_t> { return buffer.size(); };
  writes = 0;
  status = instance->ProcessAudio(endless, [&](std::span<const std::byte>) -> Status {
    return ++writes == 3 ? Status(Fail(kBroken)) : Ok();
  });
  EXPECT_TRUE(status.error().Is(kBroken));
  EXPECT_EQ(writes, 3);

  size_t offset = 0;
  std::vector<float> empty;
  writes = 0;
  // An input that reads 0 bytes at once ends the stream with success and no write.
  EXPECT_TRUE(instance->ProcessAudio(PieceReader(empty, 64, offset),
                                     [&](std::span<const std::byte>) -> Status {
                                       ++writes;
                                       return Ok();
                                     }));
  EXPECT_EQ(writes, 0);
}

// After Close every operation answers its error (or nothing) and no call
// reaches the library with a null handle.
TEST(Instance, ClosedInstanceAnswersItsErrorWithoutCallingTheLibrary) {
  FakeEngine engine;
  // The null_handles counter unchanged at the end proves that no call reached the fixture with a
  // null handle.
  long null_handles = engine.Counter("null_handles");
  auto instance = Create(engine);
  instance->Close();
  auto failed = [](const Status& status) { return !status && status.error().Is(kFailed); };
  auto client = instance->NewClient();
  EXPECT_TRUE(!client && client.error().Is(kFailed));
  auto server = instance->Webserver(8080, 0);
  EXPECT_TRUE(!server && server.error().Is(kFailed));
  EXPECT_TRUE(failed(instance->SaveState()));
  EXPECT_TRUE(failed(instance->SetMetadata("device", "A")));
  EXPECT_TRUE(failed(instance->PresetManager_InformChange("voix", 1)));
  EXPECT_TRUE(instance->GetMetadataInfos().empty());
  EXPECT_EQ(instance->GetEstimatedDelay(), 0u);
  EXPECT_EQ(instance->GetBufferIn(), nullptr);
  EXPECT_EQ(instance->GetBufferOut(), nullptr);
  EXPECT_TRUE(instance->BufferInFloats().empty());
  EXPECT_TRUE(instance->BufferOutFloats().empty());
  instance->ProcessAudioInPlace();
  int reads = 0;
  auto streamed = instance->ProcessAudio(
      [&](std::span<std::byte> buffer) -> Result<size_t> {
        ++reads;
        return buffer.size();
      },
      [](std::span<const std::byte>) -> Status { return Ok(); });
  EXPECT_TRUE(failed(streamed));
  EXPECT_EQ(reads, 0);
  // These calls must return without effect on a closed instance; the wait answers false at once.
  instance->StartUpdateThread(0);
  EXPECT_FALSE(instance->WaitUpdateThreadReady(std::chrono::milliseconds(1)));
  instance->StopUpdateThread();
  EXPECT_TRUE(instance->Terminate());
  instance->Close();
  EXPECT_EQ(engine.Counter("null_handles"), null_handles);
}

// Control threads ask for clients, servers and settings while the device
// loop closes the instance: each call sees the instance open or closed,
// never a handle being freed.
TEST(Instance, CallsRacingCloseSeeItOpenOrClosed) {
  FakeEngine engine;
  long null_handles = engine.Counter("null_handles");
  long clients = engine.Counter("clients");
  long servers = engine.Counter("servers");
  auto instance = Create(engine);
  std::atomic<int> calls{0};
  std::atomic<bool> closed{false};
  // One call of each kind; true when the instance answered as open.
  auto call = [&](int kind) {
    switch (kind) {
      case 0:
        if (auto client = instance->NewClient()) {
          (*client)->Close();
          return true;
        }
        return false;
      case 1:
        return bool(instance->Webserver(static_cast<uint32_t>(9000 + kind), 0));
      default:
        (void)instance->GetEstimatedDelay();
        return bool(instance->SetMetadata("slot", "1")) &&
               bool(instance->PresetManager_InformChange("voix", 1));
    }
  };
  std::vector<std::thread> threads;
  for (int kind = 0; kind < 3; ++kind) {
    threads.emplace_back([&, kind] {
      // Each thread keeps calling until the instance answers as closed or the main thread signals
      // closure.
      while (!closed.load() && call(kind)) {
        calls.fetch_add(1);
        calls.notify_all();
      }
      while (!closed.load()) closed.wait(false);
      EXPECT_FALSE(call(kind)) << kind;  // Close has returned: closed for good
    });
  }
  // Close is held back until at least 30 open calls have succeeded, so it races with calls still
  // in flight.
  for (int seen = calls.load(); seen < 30; seen = calls.load()) calls.wait(seen);
  instance->Close();
  // `closed` is set only after Close has returned, so any call made afterwards must fail.
  closed.store(true);
  closed.notify_all();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(engine.Counter("null_handles"), null_handles);
  // Each client that was made was closed again, and Close stopped every server, so both counters
  // return to their start.
  EXPECT_EQ(engine.Counter("clients"), clients);
  EXPECT_EQ(engine.Counter("servers"), servers);  // every server made was stopped by Close
}

// The answer is copied into a std::string and the library's buffer is released, so the answers
// counter is 0. The changed flag is set for the "set" request but not for "get". A null answer
// gives empty text.
TEST(Client, AnswersAreCopiedAndReleased) {
  FakeEngine engine;
  auto instance = Create(engine);
  long clients = engine.Counter("clients");
  auto client = instance->NewClient();
  ASSERT_TRUE(client);
  engine.PushAnswer("{\"ok\":1}");
  auto answer = (*client)->ProcessJSONString("{\"set\":{\"mute\":true}}\n");
  EXPECT_EQ(answer.text, "{\"ok\":1}");
  EXPECT_TRUE(answer.changed);
  EXPECT_EQ(engine.LastRequest(), "{\"set\":{\"mute\":true}}\n");
  answer = (*client)->ProcessJSONString("{\"get\":{}}");
  EXPECT_FALSE(answer.changed);
  engine.PushAnswer(nullptr);
  EXPECT_EQ((*client)->ProcessJSONString("{}").text, "");
  EXPECT_EQ(engine.Counter("answers"), 0);
  (*client)->Close();
  (*client)->Close();
  EXPECT_EQ(engine.Counter("clients"), clients);
  // After Close nothing is sent to the library, and the answer is empty.
  EXPECT_EQ((*client)->ProcessJSONString("{}").text, "");  // closed: nothing sent
}

TEST(AudioConverter, ConvertsAndIsFreedOnce) {
  FakeEngine engine;
  long before = engine.Counter("converters");
  // Format code 1 is 2 bytes per sample, matching int16_t. 16384 becomes 0.5, and converting back
  // gives 16383, so the round trip is not exact.
  auto converter = engine.process->NewAudioConverter(1, 1, 4, 0, 0);
  ASSERT_TRUE(converter);
  int16_t device[4] = {0, 16384, -16384, 32767};
  float floats[4] = {};
  ASSERT_TRUE((*converter)->From(std::as_bytes(std::span(device)), floats));
  EXPECT_FLOAT_EQ(floats[1], 0.5f);
  EXPECT_FLOAT_EQ(floats[2], -0.5f);
  int16_t back[4] = {};
  ASSERT_TRUE((*converter)->To(floats, std::as_writable_bytes(std::span(back))));
  EXPECT_EQ(back[1], 16383);
  // An empty source span is refused with kEmptyAudioBuffer before any conversion.
  EXPECT_TRUE((*converter)->From({}, floats).error().Is(kEmptyAudioBuffer));
  (*converter)->Free();
  (*converter)->Free();
  EXPECT_EQ(engine.Counter("converters"), before);

  // The fixture has no converter for format code 3, which yields the procloader text, not
  // kMissingFunction.
  auto unsupported = engine.process->NewAudioConverter(3, 1, 4, 0, 0);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().Text(),
            "procloader: audio converter not available for these parameters");
  FakeEngine bare("engine_no_optional");
  EXPECT_TRUE(bare.process->NewAudioConverter(1, 1, 4, 0, 0).error().Is(dynlib::kMissingFunction));
}

// Each raw getter must return the very address dlsym finds for that symbol, not a wrapper.
TEST(RawEntries, AreExactlyTheBoundAddresses) {
  FakeEngine engine;
  Process& p = *engine.process;
  auto check = [&](void* handed_out, const char* name) {
    EXPECT_NE(handed_out, nullptr) << name;
    EXPECT_EQ(handed_out, dlsym(engine.module, name)) << name;
  };
  check(reinterpret_cast<void*>(p.GetProcessAudio_Native()), "haldrin_ProcessAudio");
  check(reinterpret_cast<void*>(p.GetProcessAudio_Planar_Native()), "haldrin_ProcessAudio_Planar");
  check(reinterpret_cast<void*>(p.GetAudioConvertFrom_Native()), "haldrin_AudioConvertFrom");
  check(reinterpret_cast<void*>(p.GetAudioConvertTo_Native()), "haldrin_AudioConvertTo");
  check(reinterpret_cast<void*>(p.GetStereoToMono_Native()), "haldrin_StereoToMono");
  check(reinterpret_cast<void*>(p.GetMonoToStereo_Native()), "haldrin_MonoToStereo");
  check(reinterpret_cast<void*>(p.GetStereoToMono_Planar_Native()), "haldrin_StereoToMono_Planar");
  check(reinterpret_cast<void*>(p.GetMonoToStereo_Planar_Native()), "haldrin_MonoToStereo_Planar");
  check(reinterpret_cast<void*>(p.GetAudioMonoFromLiveStereo_Native()),
        "haldrin_AudioMonoFromLiveStereo");
  check(reinterpret_cast<void*>(p.GetAudioMonoToLiveStereo_Native()),
        "haldrin_AudioMonoToLiveStereo");
}

// Four threads each create and close ten instances against one engine; afterwards the instance and
// update counters are back where they started.
TEST(Instance, ManyInstancesCreatedAndClosedConcurrently) {
  FakeEngine engine;
  long instances = engine.Counter("instances");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto instance = Create(engine);
        if (instance) instance->Close();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(engine.Counter("instances"), instances);
  EXPECT_EQ(engine.Counter("running_updates"), 0);
}

}  // namespace
}  // namespace trel::procloader
