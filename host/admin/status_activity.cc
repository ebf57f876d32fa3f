/*
 * Turns answered requests into per-store counts for the current day. StatusCounting picks the
 * paths that matter and fetches the first bytes of the form, StoreCodeOfForm finds the store in
 * them, and StoreActivity counts under its mutex, where Today later reads. Rows sit in `entries_`
 * in order of first appearance, and `index_` maps each letter-case key to its place, so the two
 * must change together. No timer resets the day: each entry carries the date of its counts, and
 * counts of another date are taken as zero.
 */
#include "host/admin/status_activity.h"

#include <algorithm>
#include <ctime>

#include "host/server/http_text.h"
#include "host/admin/admin_metrics.h"
#include "host/admin/status_scan.h"
#include "host/server/request_body.h"
#include "platform/encoding.h"
#include "platform/resolve.h"
#include "platform/text.h"

namespace host {
namespace {

constexpr std::string_view kDefaultStore = "VELDOR";

// Decodes form text as the extension does: "+" a blank, "%%" a percent
// sign, "%HH" a byte. A bad escape stays as it is (the extension refuses
// the request, which then counts as an error). With `stop_at_equals`, ends
// after the first decoded "=" and returns how many bytes of `text` it read
// in `used`.
std::string Decode(std::string_view text, bool stop_at_equals, size_t& used) {
  // "%%" drops only its second byte, and `i` ends as the count of encoded bytes read, which the
  // caller uses to find the value.
  std::string out;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%' && i + 1 < text.size() && text[i + 1] == '%') {
      ++i;
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      c = static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    }
    out += c;
    if (stop_at_equals && c == '=') {
      ++i;
      break;
    }
  }
  used = i;
  return out;
}

// The row key of `store`: its letter-case key; kOtherStores as it is.
std::string KeyOf(const std::string& store) {
  // A code that yields no key stands as its own key and so matches only its exact spelling.
  return store == kOtherStores ? std::string(kOtherStores) : platform::CaseKey(store).value_or(store);
}

}  // namespace

std::string StoreCodeOfForm(std::string_view head, bool whole) {
  // An entry cut by the end of the window is not read: its name or value
  // may go on.
  std::string_view rest = head;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    // Leaves for the return at the end, which gives kOtherStores for a form that goes on.
    if (amp == std::string_view::npos && !whole) break;
    std::string_view entry = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // The name first: the value is decoded only for "loja".
    size_t used = 0;
    // 16 bytes are enough: "loja=" with every character escaped, as in "%6C%6F%6A%61%3D", takes
    // 15.
    std::string name = Decode(entry.substr(0, 16), true, used);
    if (!name.ends_with('=') || !platform::EqualsIgnoreCase(std::string_view(name).substr(0, name.size() - 1), "loja")) continue;
    std::string decoded = Decode(entry.substr(used), false, used);
    std::string_view code = decoded;
    if (platform::TrimBlankOrControl(code).empty()) return std::string(kDefaultStore);
    // Measured on the decoded bytes, before the conversion to UTF-8 can lengthen them.
    if (code.size() > kMaxStoreCodeBytes) return std::string(kOtherStores);
    return platform::Cp1252ToUtf8(code);
  }
  return whole ? std::string(kDefaultStore) : std::string(kOtherStores);
}

int StoreActivity::DayOf(Clock::time_point now) const {
  // Both bounds start at the epoch, so the first call works out the day; a clock set back before
  // the day's start does so too.
  if (now >= day_start_ && now < day_end_) return day_;
  std::time_t t = Clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  // 5 March 2024 gives 2024 * 10000 + 3 * 100 + 5 = 20240305.
  day_ = (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  local.tm_isdst = -1;
  day_start_ = Clock::from_time_t(std::mktime(&local));
  // mktime carries a day past the month's end into the next month, so 32 January becomes 1
  // February.
  ++local.tm_mday;
  // Reset because the first mktime filled it in; a day on which the clocks change has 23 or 25
  // hours.
  local.tm_isdst = -1;
  day_end_ = Clock::from_time_t(std::mktime(&local));
  return day_;
}

// Finds or adds the row of `store`; call it under mutex_. The reference holds only until
// `entries_` next changes.
StoreActivity::Entry& StoreActivity::EntryOf(const std::string& store) {
  std::string key = KeyOf(store);
  auto it = index_.find(key);
  if (it != index_.end()) return entries_[it->second];
  const bool named = named_.contains(key);
  if (!named && key != kOtherStores) {
    // Recurses once at most, since the key of kOtherStores skips this branch.
    if (unnamed_ >= kMaxCountedStores) return EntryOf(std::string(kOtherStores));
    ++unnamed_;
  }
  // The size before the push is the new row's place; the key is copied here and moved only
  // afterwards.
  index_.emplace(key, entries_.size());
  entries_.push_back(Entry{Row{store, {}}, std::move(key), 0, named});
  return entries_.back();
}

void StoreActivity::SetNamedStores(const std::vector<std::string>& stores, Clock::time_point now) {
  // Built before the lock is taken, so that requests being counted wait less.
  std::unordered_set<std::string> named;
  for (size_t i = 0; i < stores.size() && i < kStatusMaxStores; ++i) named.insert(KeyOf(stores[i]));
  std::lock_guard lock(mutex_);
  named_ = std::move(named);
  for (Entry& entry : entries_) {
    if (entry.key == kOtherStores) continue;
    const bool is_named = named_.contains(entry.key);
    // Keeps `unnamed_` equal to the number of unnamed rows, the figure EntryOf checks against the
    // bound.
    if (entry.named && !is_named) ++unnamed_;
    if (!entry.named && is_named) --unnamed_;
    entry.named = is_named;
  }
  if (unnamed_ > kMaxCountedStores) FoldPastTheBound(DayOf(now));
}

void StoreActivity::FoldPastTheBound(int day) {
  Entry other{Row{std::string(kOtherStores), {}}, std::string(kOtherStores), day, false};
  // Works on a copy of the existing row, which is put back when the rows are rebuilt.
  if (auto it = index_.find(other.key); it != index_.end()) other = entries_[it->second];
  // Today's counts of `entry` added to those of `other`.
  auto fold = [&](const Entry& entry) {
    Counts& into = other.row.counts;
    // Old counts of kOtherStores are cleared before the first addition, as they belong to another
    // day.
    if (other.day != day) {
      into.uploads = into.confirmations = into.errors = 0;
      other.day = day;
    }
    if (entry.day == day) {
      into.uploads += entry.row.counts.uploads;
      into.confirmations += entry.row.counts.confirmations;
      into.errors += entry.row.counts.errors;
    }
    // The times are merged whatever the entry's day, for they outlast midnight.
    into.last_upload = std::max(into.last_upload, entry.row.counts.last_upload);
    into.last_confirmation = std::max(into.last_confirmation, entry.row.counts.last_confirmation);
  };
  // The caller has checked that `unnamed_` is above the bound; otherwise this unsigned difference
  // would wrap. With 1,003 unnamed rows, 3 are folded.
  size_t excess = unnamed_ - kMaxCountedStores;
  std::vector<bool> folded(entries_.size(), false);
  // Goes from the back, where the newest rows are.
  for (size_t i = entries_.size(); i-- > 0 && excess > 0;) {
    if (entries_[i].named || entries_[i].key == kOtherStores) continue;
    fold(entries_[i]);
    folded[i] = true;
    --excess;
    --unnamed_;
  }
  std::vector<Entry> kept;
  kept.reserve(entries_.size() + 1);
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (folded[i]) continue;
    // `other` is copied, not moved, because its key is read again below.
    kept.push_back(entries_[i].key == kOtherStores ? other : std::move(entries_[i]));
  }
  // `index_` still describes the old rows here, so it tells whether kOtherStores had one.
  if (!index_.contains(other.key)) kept.push_back(std::move(other));
  entries_ = std::move(kept);
  // Removing rows shifts the places of those behind them, so the whole index is made again.
  index_.clear();
  for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].key, i);
}

void StoreActivity::Answered(std::string_view path, std::string_view form_head, bool form_whole, int status,
                             std::string_view answer_head, Clock::time_point now) {
  bool upload = platform::EqualsIgnoreCase(path, "/uploadxml");
  if (!upload && !platform::EqualsIgnoreCase(path, "/xmlverify")) return;
  // The form is parsed outside the lock, which then covers just the counting.
  std::string store = StoreCodeOfForm(form_head, form_whole);
  bool ok = status == 200 && (upload || answer_head.starts_with("Total do Lote: "));

  std::lock_guard lock(mutex_);
  int day = DayOf(now);
  Entry& entry = EntryOf(store);
  Counts& counts = entry.row.counts;
  // The first request on a new day clears the store's counts; a new entry has day 0 and passes
  // here too.
  if (entry.day != day) {
    counts.uploads = counts.confirmations = counts.errors = 0;
    entry.day = day;
  }
  if (!ok) {
    ++counts.errors;
  } else if (upload) {
    ++counts.uploads;
    counts.last_upload = now;
  } else {
    ++counts.confirmations;
    counts.last_confirmation = now;
  }
}

std::vector<StoreActivity::Row> StoreActivity::Today(Clock::time_point now, Counts& all) const {
  all = Counts{};
  std::vector<Row> rows;
  std::lock_guard lock(mutex_);
  int day = DayOf(now);
  rows.reserve(entries_.size());
  for (const Entry& entry : entries_) {
    Row row = entry.row;
    // Clears the copy only; a store without traffic today is still listed, with zeros.
    if (entry.day != day) row.counts.uploads = row.counts.confirmations = row.counts.errors = 0;
    all.uploads += row.counts.uploads;
    all.confirmations += row.counts.confirmations;
    all.errors += row.counts.errors;
    all.last_upload = std::max(all.last_upload, row.counts.last_upload);
    all.last_confirmation = std::max(all.last_confirmation, row.counts.last_confirmation);
    rows.push_back(std::move(row));
  }
  return rows;
}

StoreActivity& ProcessStoreActivity() {
  static StoreActivity activity;
  return activity;
}

void StatusCounting::Answered(const AnsweredRequest& request) noexcept {
  const std::string_view path = request.path;
  const RequestBody& body = request.form;
  if (request.status == 200 && request.answer_bytes == 0 &&
      (platform::EqualsIgnoreCase(path, "/listamanuais") || platform::EqualsIgnoreCase(path, "/lermanuais"))) {
    ProcessAdminMetrics().LoginCheckFailed();
    return;
  }
  // Tested here as well as in StoreActivity, so that other paths never cause a read of the spool.
  if (!platform::EqualsIgnoreCase(path, "/uploadxml") && !platform::EqualsIgnoreCase(path, "/xmlverify")) return;
  // The form's first bytes: in memory, or at the start of the spool when
  // the memory budget sent the whole body there.
  std::string_view head = body.memory().substr(0, kStoreFieldWindow);
  // Declared outside the block because `head` may point into it until the call below.
  char spooled[kStoreFieldWindow];
  if (head.size() < kStoreFieldWindow && !body.in_memory()) {
    // A failed read leaves `head` empty, and a body that isn't empty then counts under
    // kOtherStores.
    long n = body.Read(0, spooled, sizeof spooled);
    head = std::string_view(spooled, n > 0 ? static_cast<size_t>(n) : 0);
  }
  // The form is whole when `head` covers it: a body of 3,000 bytes does, one of 5,000 exceeds the
  // window of 4,096.
  ProcessStoreActivity().Answered(path, head, body.size() <= head.size(), request.status, request.answer_head,
                                  StoreActivity::Clock::now());
}

}  // namespace host
