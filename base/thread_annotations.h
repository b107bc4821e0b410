// Clang's thread-safety attributes, so that its -Wthread-safety analysis can
// check which lock guards which state. Under other compilers they vanish.
// Abseil, which gRPC's headers bring in, defines some of the same names with
// the same meaning: whichever header comes first defines them (a later
// abseil one redefines them in a system header, where clang says nothing).
#pragma once

#if defined(__clang__)
#define CTRIMG_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CTRIMG_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a capability), and a scoped holder of one.
#define CAPABILITY(name) CTRIMG_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY CTRIMG_THREAD_ANNOTATION(scoped_lockable)

// Data that is read or written only with the lock held; for a pointer, the
// data it points to.
#ifndef GUARDED_BY
#define GUARDED_BY(mu) CTRIMG_THREAD_ANNOTATION(guarded_by(mu))
#endif
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(mu) CTRIMG_THREAD_ANNOTATION(pt_guarded_by(mu))
#endif

// The order in which locks are taken.
#ifndef ACQUIRED_BEFORE
#define ACQUIRED_BEFORE(...) CTRIMG_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#endif
#ifndef ACQUIRED_AFTER
#define ACQUIRED_AFTER(...) CTRIMG_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#endif

// A function that must be called with the lock held, or without it.
#define REQUIRES(...) CTRIMG_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) CTRIMG_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) CTRIMG_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// A function that takes or lets go of the lock (the object's own when no
// argument is named).
#define ACQUIRE(...) CTRIMG_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) CTRIMG_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) CTRIMG_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) CTRIMG_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) CTRIMG_THREAD_ANNOTATION(lock_returned(x))

// A function whose locking the analysis cannot follow; say why beside it.
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS CTRIMG_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif
