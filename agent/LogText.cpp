// LogText: bounded texts for the debug log.
#include "LogText.h"

std::string LogText::clipped(const std::string &text)
{
    if (text.size() <= MaxBytes)
        return text;
    size_t cut = MaxBytes;
    // Back off to the start of a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut) + "... (" + std::to_string(text.size()) + " bytes in all)";
}
