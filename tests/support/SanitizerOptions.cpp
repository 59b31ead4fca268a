// The sanitizer settings of every test program, built into the program so
// that they hold whether ctest or a developer starts it: leaks are reported
// (the host pool's accounting covers pool memory, this the rest), and an
// undefined-behaviour report carries its stack. Settings in ASAN_OPTIONS and
// UBSAN_OPTIONS still take precedence. Without the sanitizers nobody calls
// these.
extern "C" {
const char *__asan_default_options() { return "detect_leaks=1:abort_on_error=0"; }
const char *__ubsan_default_options() { return "print_stacktrace=1"; }
}
