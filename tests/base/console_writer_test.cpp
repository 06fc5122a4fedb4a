// The console's writer thread: lines leave whole and in order, none is lost below the bound, past it the
// dropped ones are counted in their place, and finishing writes everything still queued.
#include "base/console_writer.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quill {
namespace {

// A stream whose reader can stop reading: while closed, a write waits inside, as on a full pipe.
class PausedSink {
 public:
  ConsoleWriter::Sink sink() {
    return [this](std::string_view bytes) { write(bytes); };
  }
  void close() {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = false;
  }
  void open() {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until `count` writes have begun.
  void waitForWrites(int count) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return begun_ >= count; });
  }
  // Waits until the written bytes end with `text`.
  void waitForEnd(const std::string& text) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return written_.ends_with(text); });
  }
  std::string written() {
    std::lock_guard<std::mutex> hold(lock_);
    return written_;
  }
  std::vector<std::string> writes() {
    std::lock_guard<std::mutex> hold(lock_);
    return writes_;
  }
  std::thread::id lastWriter() {
    std::lock_guard<std::mutex> hold(lock_);
    return lastWriter_;
  }

 private:
  void write(std::string_view bytes) {
    std::unique_lock<std::mutex> hold(lock_);
    ++begun_;
    changed_.notify_all();
    changed_.wait(hold, [&] { return open_; });
    written_.append(bytes);
    writes_.emplace_back(bytes);
    lastWriter_ = std::this_thread::get_id();
    changed_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = true;
  int begun_ = 0;
  std::string written_;
  std::vector<std::string> writes_;
  std::thread::id lastWriter_;
};

// Appended rather than concatenated to a literal, which mingw's g++ 12 takes for an overrun.
std::string countedDrops(std::uint64_t dropped) {
  std::string text(1, '(');
  text += std::to_string(dropped);
  text += " dropped)\n";
  return text;
}

std::string line(char c, std::size_t length) { return std::string(length - 1, c) + "\n"; }

TEST(ConsoleWriter, LinesFromSeveralThreadsLeaveWholeAndInTheirOrder) {
  PausedSink out;
  {
    ConsoleWriter writer(out.sink(), countedDrops);
    writer.start();
    constexpr int kThreads = 4;
    constexpr int kLines = 3000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&writer, t] {
        for (int i = 0; i < kLines; ++i) {
          const std::string number = std::to_string(i);
          // Lengths that vary, so that lines meet the edge of a shared write at every offset.
          writer.write({"thread ", std::to_string(t), " line ", number, " ", std::string(i % 97, '.'), "\n"});
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }

  // Every write ends at a line's end and stays within one pipe write.
  std::size_t largest = 0;
  for (const auto& write : out.writes()) {
    ASSERT_TRUE(write.ends_with('\n'));
    largest = std::max(largest, write.size());
  }
  EXPECT_LE(largest, ConsoleWriter::kWriteSize);

  // Each thread's lines, in order, each once.
  std::vector<int> next(4, 0);
  const std::string written = out.written();
  std::size_t at = 0;
  while (at < written.size()) {
    const std::size_t end = written.find('\n', at);
    const std::string text = written.substr(at, end - at);
    at = end + 1;
    int thread = -1;
    int number = -1;
    ASSERT_EQ(std::sscanf(text.c_str(), "thread %d line %d", &thread, &number), 2) << text;
    ASSERT_TRUE(thread >= 0 && thread < 4) << text;
    ASSERT_EQ(number, next[thread]) << "thread " << thread;
    EXPECT_EQ(text, "thread " + std::to_string(thread) + " line " + std::to_string(number) + " " +
                        std::string(number % 97, '.'));
    ++next[thread];
  }
  EXPECT_EQ(next, std::vector<int>(4, 3000));
}

TEST(ConsoleWriter, APausedReaderLosesNothingBelowTheBoundAndPastItGetsTheCountInPlace) {
  PausedSink out;
  ConsoleWriter writer(out.sink(), countedDrops, 100);
  writer.start();
  out.close();
  const std::string first = line('a', 10);
  writer.write(first);
  out.waitForWrites(1);  // the thread holds the first line, waiting inside its write

  // 90 bytes unwritten; the fourth line would pass 100 and is dropped, and the short one after it with it, or it
  // would come out before the count.
  const std::string second = line('b', 40);
  const std::string third = line('c', 40);
  writer.write(second);
  writer.write(third);
  writer.write(line('d', 20));
  writer.write(line('e', 5));

  out.open();
  out.waitForEnd(countedDrops(2));
  // Small enough to fit while the 92 bytes just written may still count as unwritten.
  const std::string later = line('f', 8);
  writer.write(later);
  writer.finish();
  EXPECT_EQ(out.written(), first + second + third + countedDrops(2) + later);

  // A bound that the lines never pass drops nothing, however long the reader pauses.
  PausedSink slow;
  ConsoleWriter roomy(slow.sink(), countedDrops, 100);
  roomy.start();
  slow.close();
  roomy.write(first);
  slow.waitForWrites(1);
  std::string expected = first;
  for (int i = 0; i < 9; ++i) {
    roomy.write(line('g', 10));
    expected += line('g', 10);
  }
  slow.open();
  roomy.finish();
  EXPECT_EQ(slow.written(), expected);
}

TEST(ConsoleWriter, FinishingWritesWhatIsQueuedThenCallersWriteForThemselves) {
  PausedSink out;
  {
    ConsoleWriter writer(out.sink(), countedDrops);
    writer.write("before the start\n");
    EXPECT_EQ(out.lastWriter(), std::this_thread::get_id());

    writer.start();
    out.close();
    writer.write("one\n");
    out.waitForWrites(2);
    writer.write("two\n");
    writer.write("three\n");
    std::thread finisher([&writer] { writer.finish(); });
    out.open();
    finisher.join();
    // finish returned, so everything queued is out.
    EXPECT_EQ(out.written(), "before the start\none\ntwo\nthree\n");

    writer.write("after the finish\n");
    EXPECT_EQ(out.written(), "before the start\none\ntwo\nthree\nafter the finish\n");
    EXPECT_EQ(out.lastWriter(), std::this_thread::get_id());

    // Started again, its end does what finish does.
    writer.start();
    out.close();
    writer.write("four\n");
    out.waitForWrites(5);
    writer.write("five\n");
    out.open();
  }
  EXPECT_EQ(out.written(), "before the start\none\ntwo\nthree\nafter the finish\nfour\nfive\n");
}

}  // namespace
}  // namespace quill
