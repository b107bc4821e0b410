/*
 * Streams one stored blob out of a server-streaming gRPC call. Read opens the call when none is
 * live, copies bytes out of the current chunk and fetches the next one when that is used up, while
 * offset_ counts what the caller has received. Seek and Close cancel the call through Drop; a new
 * one needs only offset_ to go on. Nothing here locks, so calls on one reader must not overlap.
 */
#include "daemon/content_reader.h"
#include "daemon/call.h"

#include <algorithm>
#include <cstring>

#include "daemon/content_store.h"

namespace ctrimg::transfer {

// One Read call from an offset: its context, its stream and the chunk
// being handed out.
struct ContentReader::Call {
  std::shared_ptr<const DaemonServices> services;  // keeps the stub alive
  // Declared after services and before reader, so the stream is destroyed first, while its context
  // and stub still exist.
  std::unique_ptr<CallContext> cc;
  std::unique_ptr<grpc::ClientReaderInterface<content_v1::ReadContentResponse>> reader;
  content_v1::ReadContentResponse chunk;
  size_t used = 0;  // bytes of chunk.data() handed out
  bool any = false;  // a chunk came: a failure now may have been seen by the daemon
};

ContentReader::ContentReader(const DaemonConnection& d, RequestContext rc, std::string digest,
                             int64_t size)
    : daemon_(d), rc_(std::move(rc)), digest_(std::move(digest)), size_(size) {}

ContentReader::~ContentReader() { Drop(); }

void ContentReader::Drop() {
  if (!call_) return;
  // Cancelling first keeps Finish from waiting on a stream whose remaining chunks nobody will
  // read.
  call_->cc->get()->TryCancel();
  (void)call_->reader->Finish();
  call_.reset();
}

Result<void> ContentReader::Open() {
  auto call = std::make_unique<Call>();
  ASSIGN_OR_RETURN(call->services, daemon_.Services());
  ASSIGN_OR_RETURN(call->cc, CallContext::Make(rc_));
  content_v1::ReadContentRequest req;
  req.set_digest(digest_);
  req.set_offset(offset_);
  req.set_size(size_ - offset_);
  call->reader = call->services->content->Read(call->cc->get(), req);
  call_ = std::move(call);
  return Ok();
}

Result<size_t> ContentReader::Read(std::span<char> buf) {
  if (closed_ || buf.empty()) return size_t{0};
  for (bool first = true;;) {
    if (!call_) {
      if (offset_ >= size_) return size_t{0};
      RETURN_IF_ERROR(Open());
    }
    Call& c = *call_;
    if (c.used < c.chunk.data().size()) {
      const size_t n = std::min(buf.size(), c.chunk.data().size() - c.used);
      // With a size of 10 and a chunk of 12, a buffer of 11 fails here at once, while a buffer of
      // 10 gets its 10 bytes and the next Read fails.
      if (offset_ + static_cast<int64_t>(n) > size_) {
        Drop();
        return Errorf("content {} read back longer than its size of {} bytes", digest_, size_);
      }
      std::memcpy(buf.data(), c.chunk.data().data() + c.used, n);
      c.used += n;
      offset_ += static_cast<int64_t>(n);
      return n;
    }
    c.used = 0;
    if (c.reader->Read(&c.chunk)) {
      c.any = true;
      continue;
    }
    c.chunk.Clear();
    grpc::Status st = c.reader->Finish();
    // Taken before call_.reset(), after which c dangles. Within one Read only the first failure
    // may be resent, and only if its call brought no chunk.
    const bool may_resend = first && !c.any;
    // Moved out so that the context outlives the call: FailureOf still needs it.
    std::unique_ptr<CallContext> cc = std::move(c.cc);
    call_.reset();
    if (!st.ok()) {
      CallFailure f = FailureOf(daemon_, *cc, st, may_resend);
      if (!f.resend) return f.error;
      first = false;
      continue;
    }
    if (offset_ < size_) {
      return Errorf("content {} read back with {} of its {} bytes", digest_, offset_, size_);
    }
    return size_t{0};
  }
}

Result<int64_t> ContentReader::Seek(int64_t offset, Whence whence) {
  int64_t to = offset;
  if (whence == Whence::kCurrent) to += offset_;
  if (whence == Whence::kEnd) to += size_;
  if (to < 0) return Errorf("seek to negative offset {} in content {}", to, digest_);
  // Seeking to the current position, as Seek(0, kCurrent) does, keeps the call. A target past the
  // end is accepted, and the next Read then gives 0 without a request.
  if (to != offset_) {
    Drop();
    offset_ = to;
  }
  return offset_;
}

Result<void> ContentReader::Close() {
  Drop();
  closed_ = true;
  return Ok();
}

Result<std::unique_ptr<ContentReader>> OpenContent(const DaemonConnection& d, const RequestContext& rc,
                                                   std::string_view digest) {
  ASSIGN_OR_RETURN(BlobInfo info, ContentInfo(d, rc, digest));
  return std::make_unique<ContentReader>(d, rc, std::string(digest), info.size);
}

}  // namespace ctrimg::transfer
