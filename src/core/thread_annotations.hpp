// Thread-safety annotations: which mutex guards a member, which mutex a
// function needs or takes. clang checks them with -Wthread-safety
// (scripts/lint); other compilers see nothing.
//
//   class Registry {
//     core::Mutex mu_;
//     std::map<int, Run*> runs_ DROVANE_GUARDED_BY(mu_);
//     void addLocked(Run* r) DROVANE_REQUIRES(mu_);
//   };
#pragma once

#if defined(__clang__)
#define DROVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DROVANE_THREAD_ANNOTATION(x)
#endif

#define DROVANE_CAPABILITY(x) DROVANE_THREAD_ANNOTATION(capability(x))
#define DROVANE_SCOPED_CAPABILITY DROVANE_THREAD_ANNOTATION(scoped_lockable)
#define DROVANE_GUARDED_BY(x) DROVANE_THREAD_ANNOTATION(guarded_by(x))
#define DROVANE_PT_GUARDED_BY(x) DROVANE_THREAD_ANNOTATION(pt_guarded_by(x))
#define DROVANE_REQUIRES(...) DROVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define DROVANE_EXCLUDES(...) DROVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define DROVANE_ACQUIRE(...) DROVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define DROVANE_RELEASE(...) DROVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define DROVANE_ASSERT_CAPABILITY(x) DROVANE_THREAD_ANNOTATION(assert_capability(x))
#define DROVANE_RETURN_CAPABILITY(x) DROVANE_THREAD_ANNOTATION(lock_returned(x))
#define DROVANE_NO_THREAD_SAFETY_ANALYSIS DROVANE_THREAD_ANNOTATION(no_thread_safety_analysis)
