// The recorder's writer thread (record/recorder.h) on the system's files and
// pipes, built for Linux and for Windows: every row reaches a file, a bad
// name and a pipe without a reader fail at once, and a pipe that nobody
// drains never holds up giving up.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

#include "record/recorder.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>
#endif

namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

fs::path Scratch(const std::string& name) {
    return fs::temp_directory_path() /
           ("zm4-recorder-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" + name);
}

#ifdef _WIN32
// A named pipe's name, unique to this run.
std::string PipeName(const std::string& name) {
    return "\\\\.\\pipe\\zm4-recorder-" + std::to_string(GetCurrentProcessId()) + "-" + name;
}
#endif

// A pipe whose reader is there and never reads: writes soon find no room.
class StalledPipe {
public:
    StalledPipe() {
#ifdef _WIN32
        path_ = PipeName("stalled");
        reader_ =
            CreateNamedPipeA(path_.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 4096, 0, nullptr);
        ok_ = reader_ != INVALID_HANDLE_VALUE;
#else
        path_ = Scratch("stalled.fifo").string();
        ok_ = mkfifo(path_.c_str(), 0600) == 0;
        reader_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ok_ = ok_ && reader_ >= 0;
#endif
    }
    ~StalledPipe() {
#ifdef _WIN32
        if (ok_) CloseHandle(reader_);
#else
        if (reader_ >= 0) close(reader_);
        unlink(path_.c_str());
#endif
    }
    bool ok() const { return ok_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    bool ok_ = false;
#ifdef _WIN32
    HANDLE reader_ = INVALID_HANDLE_VALUE;
#else
    int reader_ = -1;
#endif
};

TEST(Recorder, EveryRowReachesTheFileInOrderAndTheEndIsTold) {
    const fs::path path = Scratch("rows.csv");
    std::atomic<int> ended{0};
    std::vector<uint32_t> readings(5000);
    for (size_t i = 0; i < readings.size(); ++i) readings[i] = static_cast<uint32_t>(i);
    {
        TRecorder recorder(path.string(), zm4::RecordFormat::Csv, TRecorder::DefaultQueueReadings, [&] { ++ended; });
        ASSERT_FALSE(recorder.Failed()) << recorder.Error();
        // Two reads of 2500 readings, no type known (the mm column empty).
        ASSERT_TRUE(recorder.Add(0.5, readings.data(), 2500, 0.0, 0.0));
        ASSERT_TRUE(recorder.Add(1.25, readings.data() + 2500, 2500, 0.0, 0.0));
        recorder.Finish();
        recorder.Wait();
        EXPECT_TRUE(recorder.Ended());
        EXPECT_FALSE(recorder.Failed()) << recorder.Error();
        EXPECT_EQ(recorder.RowsWritten(), 5000u);
    }
    EXPECT_EQ(ended.load(), 1);
    // The rows as text, written out here independently of the row code.
    std::string expected = "t_s,reading,mm\n";
    char row[64];
    for (size_t i = 0; i < readings.size(); ++i) {
        std::snprintf(row, sizeof row, "%s,%06X,\n", i < 2500 ? "0.500000" : "1.250000", static_cast<unsigned>(i));
        expected += row;
    }
    EXPECT_EQ(Slurp(path), expected);  // also: no "\r\n" on Windows
    fs::remove(path);
}

TEST(Recorder, ANameThatCannotBeOpenedFailsAtOnceWithTheReason) {
    std::vector<std::string> names = {(Scratch("no-such-folder") / "rows.csv").string()};
#ifdef _WIN32
    names.push_back(PipeName("nobody-reads"));  // a pipe that no one serves
#else
    const fs::path fifo = Scratch("nobody-reads.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    names.push_back(fifo.string());  // a pipe that no one reads
#endif
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        bool told = false;
        TRecorder recorder(name, zm4::RecordFormat::Csv, 100, [&] { told = true; });
        EXPECT_TRUE(recorder.Failed());
        EXPECT_TRUE(recorder.Ended());
        EXPECT_FALSE(recorder.Error().empty());
        const uint32_t r = 1;
        EXPECT_FALSE(recorder.Add(0.0, &r, 1, 0.0, 0.0));
        recorder.Wait();
        EXPECT_FALSE(told);  // no thread ran
    }
#ifndef _WIN32
    fs::remove(fifo);
#endif
}

TEST(Recorder, GivingUpEndsAWriteThatAStalledPipeHoldsBack) {
    StalledPipe pipe;
    ASSERT_TRUE(pipe.ok());
    // Far more than a pipe holds: the writer ends up waiting for room.
    std::vector<uint32_t> readings(200000, 0x0BFF06);
    TRecorder recorder(pipe.path(), zm4::RecordFormat::Jsonl, TRecorder::DefaultQueueReadings, nullptr);
    ASSERT_FALSE(recorder.Failed()) << recorder.Error();
    ASSERT_TRUE(recorder.Add(0.0, readings.data(), readings.size(), 0.0, 0.0));
    recorder.GiveUp();
    recorder.Wait();
    EXPECT_TRUE(recorder.Ended());
    EXPECT_LT(recorder.RowsWritten(), readings.size());
}

TEST(Recorder, LettingGoOfAStalledPipeDoesNotWait) {
    StalledPipe pipe;
    ASSERT_TRUE(pipe.ok());
    std::vector<uint32_t> readings(200000, 0x0BFF06);
    TRecorder recorder(pipe.path(), zm4::RecordFormat::Csv, TRecorder::DefaultQueueReadings, nullptr);
    ASSERT_FALSE(recorder.Failed()) << recorder.Error();
    ASSERT_TRUE(recorder.Add(0.0, readings.data(), readings.size(), 0.0, 0.0));
    recorder.LetGo();
    EXPECT_TRUE(recorder.Ended());
    EXPECT_TRUE(recorder.Failed());
    EXPECT_EQ(recorder.Error(), "given up with rows unwritten");
}

}  // namespace
