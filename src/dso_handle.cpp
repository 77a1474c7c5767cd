// The handle by which atexit, pthread_atfork and the C++ ABI's exit hooks know
// this shared object, for the libraries linked without the compiler's start
// files. Its value is its own address, as those files make it, but it lies
// with the read-only data relocated at load, not in a writable page that the
// relocation would dirty in every process.
extern "C" {
extern void *const __dso_handle __attribute__((visibility("hidden")));
constinit void *const __dso_handle = const_cast<void **>(&__dso_handle);
}
