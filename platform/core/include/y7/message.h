/* The message log: text on standard error without a prefix. Begin starts a
 * message, Print continues it, End finishes and flushes; String and Format
 * calls may be mixed within one message. */
#ifndef Y7_MESSAGE_H
#define Y7_MESSAGE_H

#ifdef __cplusplus
extern "C" {
#endif

void MessageString(const char *piece, ...) __attribute__((sentinel));
void MessageStringBegin(const char *piece, ...) __attribute__((sentinel));
void MessageStringPrint(const char *piece, ...) __attribute__((sentinel));
void MessageStringEnd(const char *piece, ...) __attribute__((sentinel));
void MessageFormatBegin(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void MessageFormatPrint(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void MessageFormatEnd(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* An observer sees the text of every message as it is written (one left
 * unfinished by a new Begin included), with the data it was set with, so
 * that a program with a window can show there what went to standard error.
 * One observer at a time; NULL removes it. It is called outside the log's
 * lock, and may itself write messages. */
typedef void (*MessageObserver)(const char *text, void *data);
void MessageObserve(MessageObserver observer, void *data);

#ifdef __cplusplus
}
#endif
#endif
