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

#ifdef __cplusplus
}
#endif
#endif
