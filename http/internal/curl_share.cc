/*
 * Creates curl share handles whose callbacks lock one static mutex per kind of data, common to all
 * shares in the process.
 */
#include "http/internal/curl_share.h"

#include <mutex>

namespace ctrimg::transfer::internal {

namespace {

std::mutex& LockFor(curl_lock_data data) {
  static std::mutex locks[CURL_LOCK_DATA_LAST];
  // An out-of-range kind falls back to the first mutex.
  return locks[data < CURL_LOCK_DATA_LAST ? data : 0];
}

// The access mode is ignored, so shared readers exclude each other too.
void Lock(CURL*, curl_lock_data data, curl_lock_access, void*) { LockFor(data).lock(); }
void Unlock(CURL*, curl_lock_data data, void*) { LockFor(data).unlock(); }

}  // namespace

Share NewShare() {
  Share share(curl_share_init());
  if (!share) return share;
  curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, &Lock);
  curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, &Unlock);
  curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  return share;
}

}  // namespace ctrimg::transfer::internal
