// Request bodies kept in memory and the spool, and answer bytes kept for a
// slow client: every byte comes back once, in order, whatever the budgets.
#include "host/server/request_body.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "host/server/answer_backlog.h"

namespace {

using host::AnswerBacklog;
using host::ByteBudget;
using host::KeepLimits;
using host::RequestBody;

// The step of 7 repeats every 26 bytes, and i / 251 shifts the letters by one after every 251, so
// that pieces lost or swapped do not easily go unseen. Byte 0 is 'a' and byte 1 'h'; byte 251 is
// 'q', where the step alone would give 'p'.
std::string Pattern(size_t size) {
  std::string text(size, 'a');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return text;
}

// Feeds `body` in steps of `step` bytes; returns the status that ended it.
RequestBody::Status Feed(RequestBody& body, const std::string& text, size_t step) {
  // Moves on only by what was committed, so bytes asked for but not filled are asked for again.
  for (size_t at = 0; at < text.size();) {
    size_t want = std::min(step, text.size() - at);
    RequestBody::Status status;
    // A null area means that there is no room, and status then holds the reason.
    char* area = body.Prepare(want, 0, status);
    if (area == nullptr) return status;
    // With steps of 64 KiB a text of 300000 bytes takes eight rounds, seven of 40000 bytes and a
    // last one of 20000. In the first seven Commit gets less than Prepare was asked for.
    size_t n = std::min<size_t>(want, 40000);  // a read may fill less than asked
    std::memcpy(area, text.data() + at, n);
    if (auto committed = body.Commit(n); committed != RequestBody::Status::kOk) return committed;
    at += n;
  }
  body.Finish();
  return RequestBody::Status::kOk;
}

// The length read so far is the next offset. The loop ends at 0 as well as at a negative result,
// so a failed read gives a short string that the caller's comparison catches.
std::string ReadBack(const RequestBody& body, size_t piece) {
  std::string out;
  std::string buffer(piece, '\0');
  for (long n; (n = body.Read(out.size(), buffer.data(), piece)) > 0;) out.append(buffer.data(), static_cast<size_t>(n));
  return out;
}

TEST(RequestBodyTest, EveryByteComesBackWhereverItWasKept) {
  struct Case {
    const char* what;
    // In order: the budget for all memory, the share of it that bodies may use, and the size up to
    // which a single body stays in memory.
    uint64_t memory, body_memory, bound;
    size_t memory_part;  // bytes expected in memory at the end
  } cases[] = {
      {"all in memory", 10 << 20, 10 << 20, 1 << 20, 300000},
      {"past the bound: all of it spooled", 10 << 20, 10 << 20, 100000, 0},
      {"bodies' share spent", 10 << 20, 100000, 1 << 20, 0},
      {"memory moved to the spool for its area", 150000, 150000, 1 << 20, 0},
  };
  std::string text = Pattern(300000);
  for (const auto& c : cases) {
    ByteBudget memory(c.memory), body_memory(c.body_memory), spool(1 << 30);
    {
      // The body lives in an inner block, so that it is destroyed before the checks below that
      // each budget got everything back.
      RequestBody body(KeepLimits{&memory, &spool, testing::TempDir(), c.bound}, body_memory);
      ASSERT_EQ(Feed(body, text, 64 * 1024), RequestBody::Status::kOk) << c.what;
      EXPECT_EQ(body.size(), text.size()) << c.what;
      // A body does not end up split: either all 300000 bytes are in memory or none are.
      EXPECT_EQ(body.memory().size(), c.memory_part) << c.what;
      EXPECT_TRUE(ReadBack(body, 7777) == text) << c.what;
      EXPECT_LE(memory.used(), c.memory) << c.what;
    }
    EXPECT_EQ(memory.used(), 0u) << c.what;
    EXPECT_EQ(body_memory.used(), 0u) << c.what;
    EXPECT_EQ(spool.used(), 0u) << c.what;
  }
}

TEST(RequestBodyTest, WhatNoBudgetTakesIsRefused) {
  std::string text = Pattern(300000);
  {
    // The bound of 1000 sends the body to the spool, whose budget of 100000 cannot hold 300000
    // bytes.
    ByteBudget memory(10 << 20), spool(100000);
    RequestBody body(KeepLimits{&memory, &spool, testing::TempDir(), 1000}, memory);
    EXPECT_EQ(Feed(body, text, 64 * 1024), RequestBody::Status::kOverBudget);
  }
  {
    ByteBudget memory(10 << 20), spool(1 << 30);
    // Here the spool budget is ample and the folder is missing, so the failure has a status of its
    // own and a message with the system's reason.
    RequestBody body(KeepLimits{&memory, &spool, "/nonexistent/spool", 1000}, memory);
    EXPECT_EQ(Feed(body, text, 64 * 1024), RequestBody::Status::kSpoolFailed);
    EXPECT_EQ(body.error(), "cannot open a temporary file in /nonexistent/spool: No such file or directory");
  }
  {
    // Not even the area on the way to the spool fits.
    ByteBudget memory(1000), spool(1 << 30);
    // The memory budget of 1000 bytes is far below the 64 KiB asked for in the first step.
    RequestBody body(KeepLimits{&memory, &spool, testing::TempDir(), 100}, memory);
    EXPECT_EQ(Feed(body, text, 64 * 1024), RequestBody::Status::kNoMemory);
  }
}

TEST(AnswerBacklogTest, BytesLeaveInTheOrderTheyCame) {
  struct Case {
    const char* what;
    uint64_t memory, bound;
  } cases[] = {
      {"memory only", 10 << 20, 10 << 20},
      {"memory, then the spool, then memory again", 10 << 20, 50000},
      {"spool only", 0, 0},
  };
  std::string text = Pattern(500000);
  for (const auto& c : cases) {
    ByteBudget memory(c.memory), spool(1 << 30);
    AnswerBacklog backlog(KeepLimits{&memory, &spool, testing::TempDir(), c.bound});
    std::string out;
    size_t in = 0;
    // Appends of 30000 bytes, with 17000 taken between them, then the rest.
    for (bool parted = false; in < text.size() || !backlog.empty(); parted = !parted) {
      if (in < text.size()) {
        // Every other one in three parts, one of them empty, as a chunk's
        // size line, bytes and end come.
        size_t n = std::min<size_t>(30000, text.size() - in);
        const std::string_view all(text.data() + in, n);
        ASSERT_TRUE(parted ? backlog.Append({all.substr(0, 7), all.substr(7, 0), all.substr(7)})
                           : backlog.Append(all.data(), all.size()))
            << c.what;
        in += n;
      }
      // While input remains, stops once 17000 bytes are taken; after the last append, goes on
      // until Front has nothing more.
      for (size_t taken = 0; taken < 17000 || in == text.size();) {
        bool failed = false;
        std::string_view front = backlog.Front(failed);
        ASSERT_FALSE(failed) << c.what;
        // Empty without a failure means that the backlog is drained.
        if (front.empty()) break;
        size_t n = std::min<size_t>(front.size(), 5000);
        // The bytes are copied before Consume, as the view only points at them. Taking at most
        // 5000 also tests that the rest of a longer front stays next in line.
        out.append(front.substr(0, n));
        backlog.Consume(n);
        taken += n;
      }
    }
    EXPECT_TRUE(out == text) << c.what << ": " << out.size() << " bytes";
    // The backlog is already empty here but still alive, so both budgets must be back at zero
    // before its destructor runs.
    backlog.Clear();
    EXPECT_EQ(memory.used(), 0u) << c.what;
    EXPECT_EQ(spool.used(), 0u) << c.what;
  }
}

TEST(AnswerBacklogTest, PartsThatDoNotFitAreNotKeptAtAll) {
  ByteBudget memory(1000), spool(5000);
  AnswerBacklog backlog(KeepLimits{&memory, &spool, testing::TempDir(), 1000});
  const std::string text = Pattern(7000);
  // 3000 bytes are more than the 1000 allowed in memory, so they go to the spool, as the check of
  // its use below confirms.
  ASSERT_TRUE(backlog.Append({std::string_view(text).substr(0, 3000)}));
  // The first part alone would fit in the 2000 bytes left in the spool, but with the second of
  // 3000 it does not. Size and spool use must stay at 3000, with no trace of the first part.
  EXPECT_FALSE(backlog.Append({std::string_view(text).substr(3000, 1000), std::string_view(text).substr(4000)}));
  EXPECT_EQ(backlog.size(), 3000u);
  EXPECT_EQ(spool.used(), 3000u);
  // The same first part with a shorter second one: 3000 + 2000 is just the spool's 5000.
  ASSERT_TRUE(backlog.Append({std::string_view(text).substr(3000, 1000), std::string_view(text).substr(4000, 1000)}));
  std::string out;
  for (bool failed = false; !backlog.empty();) {
    std::string_view front = backlog.Front(failed);
    ASSERT_FALSE(failed);
    out.append(front);
    backlog.Consume(front.size());
  }
  // The refused bytes appear neither twice nor out of place; the accepted appends follow each
  // other without a gap.
  EXPECT_EQ(out, text.substr(0, 5000));
}

}  // namespace
