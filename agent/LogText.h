// LogText: request and reply texts as they go into the debug log, cut to a bounded length so that a
// large playlist request does not fill the log.
#ifndef LOGTEXT_H
#define LOGTEXT_H

#include <string>

class LogText
{
public:
    static const size_t MaxBytes = 1024;
    // The text itself when it is at most MaxBytes long; otherwise its first MaxBytes bytes (not
    // cutting a UTF-8 sequence) followed by a note of its full length.
    static std::string clipped(const std::string &text);
};

#endif // LOGTEXT_H
