// The live display of a pull: an observer of the library's progress events
// that draws them for a terminal, a log, or a script.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "imagemanager/pull_options.h"

namespace ctrimg::cli {

enum class ProgressMode {
  kTty,    // one line per blob on standard error, redrawn in place (10/s at most)
  kPlain,  // a line per state change and totals every 5 s, no control characters
  kJson,   // one JSON object a line on standard output, nothing else there
  kNone,   // nothing: errors only
};

// "auto" gives kTty when `err_is_tty`, else kPlain; none for an unknown name.
std::optional<ProgressMode> ParseProgressMode(std::string_view name, bool err_is_tty);

class ProgressView : public TransferObserver {
 public:
  struct Options {
    std::chrono::milliseconds redraw = std::chrono::milliseconds(100);  // tty frames
    std::chrono::milliseconds totals = std::chrono::seconds(5);         // plain totals
    std::chrono::milliseconds json_offsets = std::chrono::seconds(1);   // json samples
    std::string verb = "pulled";  // what the summary says was done: "imported"
    std::string moved = "fetched";  // what the byte counts say: "sent" for a push, "written" for an export
    // Whether the run was interrupted, which then is all that its last JSON
    // line says; empty: never.
    std::function<bool()> interrupted = {};
  };

  // Draws the pull of `name` (the full reference) in `mode`: text on `err`,
  // JSON lines on `out`. Neither stream is owned.
  ProgressView(ProgressMode mode, std::string name, std::FILE* out, std::FILE* err,
               Options opts);
  ProgressView(ProgressMode mode, std::string name, std::FILE* out, std::FILE* err)
      : ProgressView(mode, std::move(name), out, err, Options{}) {}
  // Stops the sampling thread if End never came.
  ~ProgressView() override;

  void Resolved(const transfer::Descriptor& root) override;
  // "verified by the signature policy (scope S, key K)" (plain) or the
  // "verified" object (json).
  void Verified(const std::string& scope, const std::vector<std::string>& keys) override;
  void Blob(const BlobEvent& e) override;
  // "waiting S s: registry HOST answered STATUS" (plain, a line of its own),
  // the totals line's "; waiting S s for HOST (STATUS)" while it lasts (tty
  // and plain), or the "wait" object (json).
  void RegistryWait(const transfer::BackoffWait& w) override;
  // Draws the last frame; after a success, the summary line
  // "VERB REF DIGEST in S s (BYTES fetched, N layers)" (tty and plain) or
  // the "done" object (json). In json a failure, or an interruption, ends
  // with the "error" object instead, its text the one the command gives
  // ("interrupted" for an interruption).
  void End(const std::string& error, const std::string& digest) override;

  // The target digest that End reported; "" before it or after a failure.
  std::string digest() const {
    MutexLock lock(mu_);
    return digest_;
  }

 private:
  struct Row {
    transfer::Descriptor blob;
    BlobState state = BlobState::kWaiting;
    int64_t start = 0;    // offset the download resumed from
    int64_t fetched = 0;  // bytes this pull fetched, once downloaded
    std::shared_ptr<const transfer::LiveOffset> live;
    std::chrono::steady_clock::time_point since;  // download start, for the rate
    int64_t last_json_offset = -1;
  };

  void Sample(std::stop_token stop);
  Row& RowFor(const transfer::Descriptor& d) REQUIRES(mu_);
  int64_t Done(const Row& r) const REQUIRES(mu_);  // bytes stored so far
  int64_t Fetched() const REQUIRES(mu_);
  std::string RowText(const Row& r) const REQUIRES(mu_);
  std::string TotalsText() const REQUIRES(mu_);
  void DrawFrame() REQUIRES(mu_);
  void EmitBlob(const Row& r, int64_t offset) REQUIRES(mu_);
  void WriteErr(const std::string& s);
  void WriteOut(const std::string& s);
  double Seconds() const;

  const ProgressMode mode_;
  const std::string name_;
  std::FILE* out_;
  std::FILE* err_;
  const Options opts_;
  const std::chrono::steady_clock::time_point begun_ = std::chrono::steady_clock::now();

  mutable Mutex mu_;
  std::condition_variable_any cv_;
  std::string digest_ GUARDED_BY(mu_);
  std::map<std::string, size_t> index_ GUARDED_BY(mu_);  // digest -> row
  std::vector<Row> rows_ GUARDED_BY(mu_);
  size_t drawn_lines_ GUARDED_BY(mu_) = 0;
  bool dirty_ GUARDED_BY(mu_) = false;
  bool ended_ GUARDED_BY(mu_) = false;
  // The last wait a registry asked for, shown while it lasts.
  std::string wait_host_ GUARDED_BY(mu_);
  std::string wait_status_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point wait_until_ GUARDED_BY(mu_){};
  std::jthread sampler_;  // last: it uses everything above
};

}  // namespace ctrimg::cli
