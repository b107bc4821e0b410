// How a prune and a pin of the same image keep out of each other's way. The
// daemon has no lock or transaction over images and leases together, so the
// two meet through leases, each writing before it reads: a prune announces
// the images it is about to remove in a lease of its own before it reads the
// pins a last time, and removes only while that announcement lives; a pin,
// once its own lease exists, waits until no live announcement names its
// image and then checks that the image is still there. Whichever of the two
// writes first is seen by the other: the prune keeps the image, or the pin
// finds it gone and fails.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/connection.h"
#include "base/errors.h"
#include "daemon/request_context.h"

namespace ctrimg {

// An announcement's expiry: a prune killed midway holds up the pins of its
// images no longer than this.
inline constexpr std::chrono::seconds kPruneAnnouncementLife{120};
// How long a prune removes under one announcement before it makes a new one
// and reads the pins again: far inside the life, so that no removal comes
// after a pin may take the announcement for expired.
inline constexpr std::chrono::seconds kPruneAnnouncementUse{30};

// Removes each of `names`, in order, with `remove`, under announcements,
// except those that a pin lease names when the pins are read under the
// announcement: `keep` is told of those instead. `remove` gives false to end
// the work (a stop); the names after it are left alone. Every round removes
// at least one name. Fails with "failed to create lease: %w" or "failed to
// list leases: %w" before a round's first removal; earlier rounds stay done.
Result<void> RemoveUnlessPinned(const DaemonConnection& d, const RequestContext& rc,
                                const std::vector<std::string>& names,
                                const std::function<bool(const std::string&)>& remove,
                                const std::function<void(const std::string&)>& keep);

// Waits until no live announcement names `name`, reading the leases every
// few milliseconds; one read when none does. Fails with "failed to list
// leases: %w", or with the cancelled class once rc.stop is requested.
Result<void> AwaitPrunesOf(const DaemonConnection& d, const RequestContext& rc, std::string_view name);

}  // namespace ctrimg
