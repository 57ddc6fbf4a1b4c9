// ThreadSanitizer settings for test binaries that run the async primitives on thread pools.
//
// Asio's type-erased executor (any_io_executor around a strand) frees its shared target after a
// release decrement followed by an acquire fence. ThreadSanitizer does not model fences, so the last
// release of an executor copy on one thread and the free on another are reported as a race although
// they are ordered. The suppression names that one Asio type and nothing of ours.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "race:boost::asio::execution::detail::shared_target_executor\n";
}
#endif
