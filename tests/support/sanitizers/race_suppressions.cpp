// Race reports that belong to system libraries, not to us, for every test executable and for the
// player that the tests start (tests/CMakeLists.txt adds this file to each). The ThreadSanitizer
// runtime reads these hooks at start-up; without -fsanitize=thread nothing calls them.
//
// No "race:" entries: one matches a function, file or module in any frame of either stack, so a
// library named there would also hide our own races in code it calls back (an idle source or a
// D-Bus handler of ours runs below GLib's frames). "called_from_lib:" instead ignores only what the
// named library does itself through the runtime's interceptors (malloc, free, memcpy, strlen): our
// own instrumented code, wherever it is called from, is still checked.
//
// - GLib, GIO, GObject and libsecret (the keyring through the Secret Service, on GLib's "gdbus"
//   worker thread): they hand blocks between their threads under GMutex and GCond, which are built
//   on raw futex calls and atomics in uninstrumented code, so the sanitizer sees none of that
//   ordering and reports each block freed on one thread after it was filled on the other
//   (g_bytes_unref, g_hash_table_unref, g_main_context_unref, g_slice_alloc0,
//   g_socket_send_message_with_timeout). GObject with them: GLib makes its recursive mutexes, and
//   with GLib ignored the runtime takes g_type_class_ref's second lock of one for a double lock.
// - libgcrypt: libsecret's session key material, allocated by libgcrypt on the calling thread and
//   freed by it on the "gdbus" thread after GLib's unseen hand-off.
extern "C" const char* __tsan_default_options();
extern "C" const char* __tsan_default_suppressions();

// Both stacks of a lock-order report; the program tests compare the player's whole error output, so
// no table of the suppressions used.
extern "C" const char* __tsan_default_options() { return "second_deadlock_stack=1 print_suppressions=0"; }

extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libgio-2.0.so.0\n"
           "called_from_lib:libgobject-2.0.so.0\n"
           "called_from_lib:libsecret-1.so.0\n"
           "called_from_lib:libgcrypt.so.20\n";
}
