/*
 * Shows the progress of a transfer as a redrawn terminal frame, plain lines or JSON lines. Events
 * such as Blob and RegistryWait update the rows and the current wait, and in the plain and JSON
 * modes also write a line at once. A sampler thread wakes at a period set by the mode to redraw,
 * print totals or report new offsets. Both sides hold mu_ while they touch the rows and write, so
 * their lines don't mix. End stops the sampler first and then writes the closing output.
 */
#include "cli/progress.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/format.h"
#include "cli/interrupt.h"
#include "oci/media_types.h"

namespace ctrimg::cli {

std::optional<ProgressMode> ParseProgressMode(std::string_view name, bool err_is_tty) {
  if (name == "auto") return err_is_tty ? ProgressMode::kTty : ProgressMode::kPlain;
  if (name == "tty") return ProgressMode::kTty;
  if (name == "plain") return ProgressMode::kPlain;
  if (name == "json") return ProgressMode::kJson;
  if (name == "none") return ProgressMode::kNone;
  return std::nullopt;
}

ProgressView::ProgressView(ProgressMode mode, std::string name, std::FILE* out, std::FILE* err,
                           Options opts)
    : mode_(mode), name_(std::move(name)), out_(out), err_(err), opts_(opts) {
  // Started in the body, once the members are initialized, as Sample reads them at once. With
  // kNone there is no thread, hence the joinable() tests elsewhere.
  if (mode_ != ProgressMode::kNone) sampler_ = std::jthread([this](std::stop_token t) { Sample(t); });
}

ProgressView::~ProgressView() {
  sampler_.request_stop();
  if (sampler_.joinable()) sampler_.join();
}

double ProgressView::Seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begun_).count();
}

void ProgressView::WriteErr(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), err_);
  std::fflush(err_);
}

void ProgressView::WriteOut(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), out_);
  std::fflush(out_);
}

// Call with mu_ held and use the reference only under that lock. Blobs with the same digest share
// a row, which keeps the first descriptor. index_ holds positions, which stay right as rows_ grows
// because rows are never removed.
ProgressView::Row& ProgressView::RowFor(const transfer::Descriptor& d) {
  auto [it, fresh] = index_.try_emplace(d.digest, rows_.size());
  if (fresh) {
    rows_.emplace_back();
    rows_.back().blob = d;
  }
  return rows_[it->second];
}

// The bytes of the blob that are in place, including those from before a resumed transfer. A
// moving row reads the live counter, which the transfer advances without mu_; without a counter it
// stands at its start. States not listed count as the full size.
int64_t ProgressView::Done(const Row& r) const {
  switch (r.state) {
    case BlobState::kWaiting:
    case BlobState::kExporting:  // its bytes are not counted as they flow
      return 0;
    case BlobState::kDownloading:
    case BlobState::kUploading:
      return r.live ? r.live->load(std::memory_order_relaxed) : r.start;
    default: return r.blob.size;
  }
}

// Counts only what this run moved. A blob resumed at 40 MiB and now at 100 MiB adds 60 MiB; once
// it is finished, the figure stored by Blob takes over.
int64_t ProgressView::Fetched() const {
  int64_t n = 0;
  for (const auto& r : rows_) {
    n += transfer::IsMoving(r.state) ? Done(r) - r.start : r.fetched;
  }
  return n;
}

std::string ProgressView::RowText(const Row& r) const {
  std::string line = fmt::format("{}  {:<11}", ShortDigest(r.blob.digest), BlobStateName(r.state));
  const int64_t done = Done(r);
  line += fmt::format("  {:>10} / {}", HumanBytes(done), HumanBytes(r.blob.size));
  if (transfer::IsMoving(r.state)) {
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - r.since).count();
    // Right after the start the divisor is close to zero and the rate would mean nothing. The line
    // that Blob prints at the start of a move therefore normally has no rate.
    if (secs > 0.05) {
      const std::string total = HumanBytes(r.blob.size);
      // Pads the total to 10 characters so that the rates line up: "512 B" gets 5 more blanks.
      line.append(total.size() < 10 ? 10 - total.size() : 0, ' ');
      line += fmt::format("  {}/s", HumanBytes(static_cast<int64_t>(
                                        static_cast<double>(done - r.start) / secs)));
    }
  }
  return line;
}

// A blob is done when it is neither waiting, moving, being applied nor being exported, so other
// states count as done.
std::string ProgressView::TotalsText() const {
  size_t finished = 0;
  for (const auto& r : rows_) {
    if (r.state != BlobState::kWaiting && !transfer::IsMoving(r.state) && r.state != BlobState::kApplying &&
        r.state != BlobState::kExporting) {
      ++finished;
    }
  }
  std::string text = fmt::format("total: {} {}, {}/{} blobs done, {:.1f} s", HumanBytes(Fetched()), opts_.moved,
                                 finished, rows_.size(), Seconds());
  // Nothing resets wait_until_ when a wait is over; the difference just stops being positive and
  // the suffix goes away.
  const auto left = wait_until_ - std::chrono::steady_clock::now();
  if (left > std::chrono::steady_clock::duration::zero()) {
    text += fmt::format("; waiting {:.1f} s for {} ({})", std::chrono::duration<double>(left).count(), wait_host_,
                        wait_status_);
  }
  return text;
}

// Needs mu_. With 3 rows a frame has 4 lines, the totals being the last, so the next one first
// moves up 4. Each line is erased before it is written, or the tail of a longer old text would
// remain.
void ProgressView::DrawFrame() {
  std::string frame;
  // Back to the first line of the previous frame, then every line again:
  // rows only ever get added, so the new frame covers the old one.
  if (drawn_lines_ > 0) frame += fmt::format("\x1b[{}A", drawn_lines_);
  for (const auto& r : rows_) frame += "\r\x1b[2K" + RowText(r) + "\n";
  frame += "\r\x1b[2K" + TotalsText() + "\n";
  drawn_lines_ = rows_.size() + 1;
  dirty_ = false;
  WriteErr(frame);
}

void ProgressView::EmitBlob(const Row& r, int64_t offset) {
  nlohmann::json o;
  o["event"] = "blob";
  o["digest"] = r.blob.digest;
  o["mediaType"] = r.blob.media_type;
  o["state"] = BlobStateName(r.state);
  o["offset"] = offset;
  o["total"] = r.blob.size;
  WriteOut(JsonText(o) + "\n");
}

void ProgressView::Resolved(const transfer::Descriptor& root) {
  MutexLock lock(mu_);
  switch (mode_) {
    case ProgressMode::kPlain:
      WriteErr(fmt::format("resolved {} to {}\n", name_, root.digest));
      break;
    case ProgressMode::kJson: {
      nlohmann::json o;
      o["event"] = "resolved";
      o["name"] = name_;
      o["digest"] = root.digest;
      o["mediaType"] = root.media_type;
      o["size"] = root.size;
      WriteOut(JsonText(o) + "\n");
      break;
    }
    default:
      break;
  }
}

void ProgressView::Blob(const BlobEvent& e) {
  // Read without the lock, as nothing here changes mode_ after construction.
  if (mode_ == ProgressMode::kNone) return;
  MutexLock lock(mu_);
  Row& r = RowFor(e.blob);
  r.state = e.state;
  if (transfer::IsMoving(e.state)) {
    r.start = e.offset;
    r.live = e.live;
    r.since = std::chrono::steady_clock::now();
  } else if (e.state == BlobState::kDownloaded || e.state == BlobState::kUploaded ||
             e.state == BlobState::kExported) {
    // In these finishing events the offset is taken as the bytes moved, which Fetched adds up from
    // then on. Dropping the counter gives up this row's share of it.
    r.fetched = e.offset;
    r.live.reset();
  }
  switch (mode_) {
    case ProgressMode::kTty:
      dirty_ = true;
      break;
    case ProgressMode::kPlain:
      WriteErr(RowText(r) + "\n");
      break;
    case ProgressMode::kJson:
      // A move that starts reports its own offset, a resumed one thus not 0; other states report
      // what Done gives, such as the full size when finished.
      EmitBlob(r, transfer::IsMoving(e.state) ? e.offset : Done(r));
      r.last_json_offset = e.offset;
      break;
    case ProgressMode::kNone:
      break;
  }
}

void ProgressView::RegistryWait(const transfer::BackoffWait& w) {
  if (mode_ == ProgressMode::kNone) return;
  MutexLock lock(mu_);
  const auto until = std::chrono::steady_clock::now() + w.wait;
  // Several hosts may ask for a wait at once, and the totals line shows the one that ends last: 5
  // s asked for while 30 s are still left changes nothing there. The event is still reported
  // below.
  if (until >= wait_until_) {
    wait_until_ = until;
    wait_host_ = w.host;
    wait_status_ = w.status_text;
  }
  const double secs = std::chrono::duration<double>(w.wait).count();
  switch (mode_) {
    case ProgressMode::kTty:
      dirty_ = true;
      break;
    case ProgressMode::kPlain:
      WriteErr(fmt::format("waiting {:.1f} s: registry {} answered {}\n", secs, w.host, w.status_text));
      break;
    case ProgressMode::kJson: {
      nlohmann::json o;
      o["event"] = "wait";
      o["host"] = w.host;
      o["status"] = w.status;
      o["seconds"] = secs;
      WriteOut(JsonText(o) + "\n");
      break;
    }
    case ProgressMode::kNone:
      break;
  }
}

// Holds mu_ except while waiting in cv_, which releases it so that events can come in. The
// predicate is constantly false, so a round comes with the period and not with a notification.
void ProgressView::Sample(std::stop_token stop) {
  const auto period = mode_ == ProgressMode::kTty     ? opts_.redraw
                      : mode_ == ProgressMode::kPlain ? opts_.totals
                                                      : opts_.json_offsets;
  MutexLock lock(mu_);
  while (!cv_.wait_for(lock.native(), stop, period, [] { return false; })) {
    // End sets this before it asks for the stop, so a sampler woken by the stop leaves without
    // writing another frame or line.
    if (ended_) return;
    switch (mode_) {
      case ProgressMode::kTty: {
        // A wait counts down on the totals line, and its end is drawn too.
        bool moving = dirty_ || std::chrono::steady_clock::now() < wait_until_ + period;
        for (const auto& r : rows_) moving = moving || transfer::IsMoving(r.state);
        // An idle frame is not redrawn, but the first is drawn even with no rows, so the totals
        // line appears early.
        if (moving || drawn_lines_ == 0) DrawFrame();
        break;
      }
      case ProgressMode::kPlain:
        WriteErr(TotalsText() + "\n");
        break;
      case ProgressMode::kJson:
        for (auto& r : rows_) {
          if (!transfer::IsMoving(r.state)) continue;
          const int64_t now = Done(r);
          // A stalled blob gives no repeated lines. Blob stores the offset it reported in the same
          // field, so that one isn't repeated either.
          if (now == r.last_json_offset) continue;
          r.last_json_offset = now;
          EmitBlob(r, now);
        }
        break;
      case ProgressMode::kNone:
        return;
    }
  }
}

// The terminal mode drops this message and kNone is silent; JSON and plain report it.
void ProgressView::Verified(const std::string& scope, const std::vector<std::string>& keys) {
  MutexLock lock(mu_);
  if (mode_ == ProgressMode::kJson) {
    nlohmann::json o;
    o["event"] = "verified";
    o["name"] = name_;
    o["scope"] = scope;
    o["keys"] = keys;
    WriteOut(JsonText(o) + "\n");
    return;
  }
  // A terminal's frame is redrawn in place; a line of its own would break it.
  if (mode_ != ProgressMode::kPlain) return;
  std::string line = "verified by the signature policy (scope " + scope;
  for (const auto& k : keys) line += ", key " + k;
  WriteErr(line + ")\n");
}

void ProgressView::End(const std::string& error, const std::string& digest) {
  {
    MutexLock lock(mu_);
    // Set in a block of its own because mu_ has to be free for the join: the sampler needs it to
    // wake and return.
    ended_ = true;
  }
  sampler_.request_stop();
  if (sampler_.joinable()) sampler_.join();
  MutexLock lock(mu_);
  if (error.empty()) digest_ = digest;
  size_t layers = 0;
  // Counts distinct layers, as a digest has one row, whether they were moved or already there.
  for (const auto& r : rows_) layers += transfer::IsLayerType(r.blob.media_type) ? 1 : 0;
  const std::string summary =
      fmt::format("{} {} {} in {:.1f} s ({} {}, {} {})\n", opts_.verb, name_, digest, Seconds(),
                  HumanBytes(Fetched()), opts_.moved, layers, layers == 1 ? "layer" : "layers");
  switch (mode_) {
    case ProgressMode::kTty:
      // Drawn even if nothing changed, so the last frame shows the final states and the summary
      // lands below it.
      DrawFrame();
      if (error.empty()) WriteErr(summary);
      break;
    case ProgressMode::kPlain:
      if (error.empty()) WriteErr(summary);
      break;
    case ProgressMode::kJson: {
      // A stopped run claims nothing, whatever the transfer gave: the
      // command leaves saying only that it was interrupted.
      const bool stopped = opts_.interrupted && opts_.interrupted();
      nlohmann::json o;
      if (error.empty() && !stopped) {
        o["event"] = "done";
        o["name"] = name_;
        o["digest"] = digest;
        o["seconds"] = Seconds();
        // The key is the word in opts_.moved, "fetched" by default in ProgressFlags::View, so
        // changing that word changes the JSON that scripts read.
        o[opts_.moved] = Fetched();
      } else {
        o["event"] = "error";
        o["name"] = name_;
        o["error"] = stopped ? std::string(kInterruptedMessage) : error;
      }
      WriteOut(JsonText(o) + "\n");
      break;
    }
    case ProgressMode::kNone:
      break;
  }
}

}  // namespace ctrimg::cli
