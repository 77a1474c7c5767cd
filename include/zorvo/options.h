/* Command-line options: the options every process shares, merged with the
 * process's own, and the usage text.
 *
 * A process describes its options in a table of zoption_entry records that
 * ends with an entry whose `opt` is '*', calls zorvo_process_options() once at
 * start-up, in the main thread and before any other thread reads an option,
 * and then asks for each option by slot: 'a' to 'z' are slots 0 to 25, 'A' to
 * 'Z' slots 26 to 51, the orchestrator marker slot 52.
 *
 * Every process understands three system options besides its own:
 *   -?  --help     print the usage text and exit with status 1
 *   -v  --version  print the build's version text and exit with status 1
 *       ---        the orchestrator marker: parsing stops there, and the
 *                  parser's `optind` names the first argument after it
 *
 * Output: the usage text, the version text and "Failed to process options: ..."
 * go to standard output; error lines to standard error, each beginning with
 * "ERROR: abcdefghijklmnopabcdefghi:1 " and followed by a flush of standard
 * error. Every end of the process is exit(1), so buffered output is flushed.
 */
#ifndef ZORVO_OPTIONS_H
#define ZORVO_OPTIONS_H

#include <zorvo/api.h>

#include <stdint.h>

ZORVO_BEGIN_DECLS

/* arg_kind values. */
#define ZOPTION_NO_ARG 0    /* a flag */
#define ZOPTION_REQUIRED 1  /* takes an argument: -f FILE, -fFILE, --file FILE, --file=FILE */
#define ZOPTION_HIDDEN 2    /* a short flag without long form, left out of the usage text */

/* The option character that ends a table. */
#define ZOPTION_END '*'

/* Slots of the option state, and the slot of a letter (0 to 51). */
#define ZOPTION_SLOTS 53
#define ZOPTION_SLOT_VERSION 21      /* 'v' */
#define ZOPTION_SLOT_ORCHESTRATOR 52 /* the "---" marker */
#define ZOPTION_SLOT(c) ((c) >= 'a' && (c) <= 'z' ? (c) - 'a' : (c) - 'A' + 26)

/* One option. */
typedef struct zoption_entry {
    char opt;              /* a letter; ZOPTION_END ends the table */
    const char *long_name; /* given after two dashes; null: no long form */
    const char *desc;      /* printed by the usage text */
    int32_t arg_kind;      /* ZOPTION_NO_ARG, ZOPTION_REQUIRED or ZOPTION_HIDDEN */
    const char *arg_name;  /* printed in brackets by the usage text for ZOPTION_REQUIRED */
} zoption_entry;

/* Parses argv[0 .. argc-1] with getopt_long against the system options and
 * `own` (ending with ZOPTION_END), after clearing the option state. Returns 0
 * once the arguments are parsed, up to the first non-option argument
 * (getopt_long permutes, so the non-options end up after `optind`), up to "--",
 * or up to the orchestrator marker "---".
 *
 * Every option letter counts in its slot. An option that takes an argument
 * keeps a private copy of its first argument for the life of the process;
 * giving it again prints "Option X may not appear more than once" (no line
 * end) on standard error and parsing goes on.
 *
 * The process ends with exit(1) instead of returning:
 *  - on -? or --help, an unknown option or a missing argument: the usage text
 *    (zorvo_usage), preceded on standard error by "error: with option 'X'"
 *    for an unknown short option or a missing argument;
 *  - on -v or --version, once the whole line is parsed: the version text of
 *    the build-information service for argv[0] (buildinfo_version_string: the
 *    program's name and the running executable's build stamp) and an empty
 *    line; "Out of memory" and an empty line when the service gives none;
 *  - when `own` uses '-', '?' or 'v', or gives more than 101 characters of
 *    option string (one per entry, one more per entry with an argument):
 *    "error: 'X' (long) conflicts with system options" naming that entry, then
 *    "Failed to process options: Invalid argument";
 *  - when `own` has more than 49 entries with a long form, or the long option
 *    array cannot be allocated: "error: 'X' (long) converting options to long
 *    format" naming the table's first entry, then the same line;
 *  - when an argument cannot be copied: "error: cannot malloc", then "Failed
 *    to process options: Cannot allocate memory".
 * An entry without long name shows as "" in those lines.
 *
 * An option character that is neither a letter nor a system option has no
 * slot: given on the command line, it ends the process in the usage text.
 * The call does not reset `optind`; a second call in one process continues
 * from where the parser stands.
 *
 * Not thread-safe: it uses getopt_long's global state and the library's
 * option state without locks. Not async-signal-safe. */
ZORVO_API int zorvo_process_options(int argc, char **argv, const zoption_entry *own) ZORVO_NOEXCEPT;

/* How often the option of `slot` was given; 0 for a slot above 52. Any thread,
 * once zorvo_process_options() has returned; a plain read, also safe in a
 * signal handler. */
ZORVO_API int32_t zoption_is_set(uint32_t slot) ZORVO_NOEXCEPT;

/* The argument of the option of `slot`, a text that lives for the process and
 * is never released by the caller; null for a slot above 52, an option not
 * given, or an option without argument. Any thread, once parsed; a plain
 * read, also safe in a signal handler. */
ZORVO_API const char *zoption_get_val(uint32_t slot) ZORVO_NOEXCEPT;

/* Prints, on standard output, `format` with its arguments and a line end (when
 * `format` is not null), then "Usage:", one line per option of the system
 * table and of `own` (hidden entries left out), and an empty line; then ends
 * the process with exit(1). An option line reads
 *     -f | --file                     : Config file [file]
 * the long name padded to 25 characters ("-f" and 30 spaces without one), and
 * " [name]" for an option that takes an argument. Not async-signal-safe
 * (stdio and exit()); from any thread, but other threads keep running until
 * exit() ends them. */
ZORVO_API __attribute__((noreturn, format(printf, 2, 3))) void
zorvo_usage(const zoption_entry *own, const char *format, ...) ZORVO_NOEXCEPT;

ZORVO_END_DECLS

#endif
