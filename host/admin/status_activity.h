// Today's batch traffic per store for the status page, as the host sees it
// answered: the action path, the store code in the form's "loja" field, the
// answer's status and first bytes. The extension is not asked, so what
// counts is read from the wire alone; a store code is read and matched in
// another letter case by the platform layer's rules, as the extension reads
// the settings' store sections:
//
//   an upload         /uploadxml answered 200 (whether or not the extension
//                     could write it: it answers an empty 200 either way)
//   a confirmation    /xmlverify answered 200 with "Total do Lote: ..."
//   an error          either action answered otherwise ("Erro", a 5xx)
//
// Answered is called by the thread that ran the request (a worker or an I/O
// thread) after the extension returned; it takes one short lock for those
// two paths (about 0.1 us a count on one thread; one lock serves some
// 2.7 million counts a second across 16 threads, twenty times the server's
// request rate) and does nothing for the others. Today restarts at local
// midnight (TZ); the times of the last upload and confirmation stay.
//
// Rows: one for each store the settings file names (at most
// kStatusMaxStores, told by the status monitor at its start and after each
// scan), one for each of the first kMaxCountedStores other codes, and
// kOtherStores: at most some 2,000 rows of about 250 bytes (with their
// index), 0.5 MB.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/server/answer_observer.h"

namespace host {

// Store codes the settings file does not name counted apart; further ones,
// which any client may send, count under the row kOtherStores only. A store
// the settings name always has a row of its own (StoreActivity::SetNamedStores).
constexpr size_t kMaxCountedStores = 1000;
// A store code longer than this is not a store's (the longest Windows file
// name); it counts under kOtherStores.
constexpr size_t kMaxStoreCodeBytes = 255;
// The form's "loja" field is looked for in the body's first bytes only, so
// that a large upload costs the request path nothing more; a longer body
// without it there counts under kOtherStores.
constexpr size_t kStoreFieldWindow = 4096;
// The row of store codes beyond the bounds above.
constexpr std::string_view kOtherStores = "(other)";

// Returns the store code (UTF-8) of a form body whose first bytes are
// `head` (`whole` when that is the whole body): the decoded value of its
// first "loja" field, "VELDOR" when the field is absent or blank, and
// kOtherStores when the window holds no "loja" field but the body goes on,
// or the code is too long.
std::string StoreCodeOfForm(std::string_view head, bool whole);

class StoreActivity {
 public:
  using Clock = std::chrono::system_clock;

  struct Counts {
    uint64_t uploads = 0;
    uint64_t confirmations = 0;
    uint64_t errors = 0;
    Clock::time_point last_upload{};        // epoch: none since the start
    Clock::time_point last_confirmation{};
  };
  struct Row {
    std::string store;  // UTF-8, as first sent
    Counts counts;
  };

  // Counts one answered request of `path` (the path under the mount
  // prefix) whose body begins with `form_head` (`form_whole`: all of it).
  void Answered(std::string_view path, std::string_view form_head, bool form_whole, int status,
                std::string_view answer_head, Clock::time_point now);

  // Returns today's counts of every store counted, in the order the stores
  // first appeared, and their sum in `all`.
  std::vector<Row> Today(Clock::time_point now, Counts& all) const;

  // Names the stores of the settings file (UTF-8 codes, matched in any
  // letter case; past the first kStatusMaxStores ignored) in place of those
  // named before, at `now`. A named store's codes always count in its own
  // row, whatever other codes were sent; the bound kMaxCountedStores is for
  // the others. A store no longer named keeps its row while that bound has
  // room; otherwise, the newest rows first, its counts move to kOtherStores.
  void SetNamedStores(const std::vector<std::string>& stores, Clock::time_point now);

 private:
  struct Entry {
    Row row;
    std::string key;     // the code's letter-case key
    int day = 0;         // the local date of the counts, yyyymmdd
    bool named = false;  // a store of the settings file
  };
  Entry& EntryOf(const std::string& store);
  // Moves the counts of the newest rows of unnamed codes past the bound to
  // kOtherStores. Called under mutex_.
  void FoldPastTheBound(int day);
  // Returns the local date of `now`, yyyymmdd; the day's bounds are kept,
  // so that most calls read no time zone. Called under mutex_.
  int DayOf(Clock::time_point now) const;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, size_t> index_;  // the code's letter-case key -> place in entries_
  std::vector<Entry> entries_;
  std::unordered_set<std::string> named_;  // the letter-case keys of the settings' stores
  size_t unnamed_ = 0;                     // rows of codes not named, kOtherStores aside
  mutable int day_ = 0;
  mutable Clock::time_point day_start_{};
  mutable Clock::time_point day_end_{};
};

// Returns the process's counts.
StoreActivity& ProcessStoreActivity();

// Counts each answered request the server tells of for the status page:
// in the process's StoreActivity, and a manual request answered 200 with an
// empty body as a failed login check in the admin's metrics.
class StatusCounting : public AnswerObserver {
 public:
  void Answered(const AnsweredRequest& request) noexcept override;
};

}  // namespace host
