// ProtocolNameAlias: serves clients naming "42689.2" on libwebsockets 4.1. Its tokenizer reads that
// name as a number and refuses the whole list ("malformatted protocol list"), so the name is
// rewritten in the stored request to a same-length alias before the list is parsed, a hidden
// protocol entry carries the alias, and the echoed alias is turned back before the response leaves.
// Only the public API is used; the header store is found through the library's allocator hook.
// Every step that cannot be made and confirmed drops the connection instead.
#include "ProtocolNameAlias.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kName[] = "42689.2";
const char kAlias[] = "42689~2";
static_assert(sizeof(kName) == sizeof(kAlias), "the alias must be as long as the name it replaces");

#if KESTRUNE_PROTOCOL_NAME_ALIAS

const size_t kNameLength = sizeof(kName) - 1;
// The status line and the handshake headers before the echoed name take about 130 bytes.
const ptrdiff_t kEchoSearchLimit = 512;
const int kMaxHeaderFragments = 64;

// A block that libwebsockets allocated: a header store ("ah data", allocated by the service thread
// that parses into it) or a context, whose tail holds the buffer the handshake response is built in.
struct Region
{
    char *start;
    size_t size;
    std::thread::id owner;
    bool headerStore;
};

// The tracked blocks; any thread (the library allocates on the main and on both agent threads).
class RegionRegistry
{
public:
    void add(const Region &region)
    {
        std::lock_guard<std::mutex> lock(m_mutex); // {
        m_regions.push_back(region);
    } // }

    void forget(const void *start)
    {
        std::lock_guard<std::mutex> lock(m_mutex); // {
        m_regions.erase(std::remove_if(m_regions.begin(), m_regions.end(),
                                       [start](const Region &r) { return r.start == start; }),
                        m_regions.end());
    } // }

    // Header stores of one thread: only that thread writes into them, so it may patch them unlocked.
    std::vector<Region> headerStoresOf(std::thread::id owner) const
    {
        std::lock_guard<std::mutex> lock(m_mutex); // {
        std::vector<Region> found;
        for (const Region &region : m_regions) {
            if (region.headerStore && region.owner == owner)
                found.push_back(region);
        }
        return found;
    } // }

    bool containing(const char *address, Region *result) const
    {
        std::lock_guard<std::mutex> lock(m_mutex); // {
        for (const Region &region : m_regions) {
            if (address >= region.start && address <= region.start + region.size) {
                *result = region;
                return true;
            }
        }
        return false;
    } // }

private:
    mutable std::mutex m_mutex;
    std::vector<Region> m_regions; // guarded by m_mutex
};

// Never destroyed: the library may still free blocks while static objects are torn down.
RegionRegistry &regions()
{
    static RegionRegistry *registry = new RegionRegistry;
    return *registry;
}

// The library's allocator contract: size 0 frees, anything else reallocates.
void *trackingRealloc(void *pointer, size_t size, const char *reason)
{
    if (pointer)
        regions().forget(pointer);
    if (size == 0) {
        std::free(pointer);
        return nullptr;
    }
    void *result = std::realloc(pointer, size);
    if (result && reason) {
        const bool headerStore = std::strcmp(reason, "ah data") == 0;
        if (headerStore || std::strcmp(reason, "context") == 0)
            regions().add(Region { static_cast<char *>(result), size, std::this_thread::get_id(), headerStore });
    }
    return result;
}

// One fragment of the client's Sec-WebSocket-Protocol header; false when there is no such fragment.
bool readFragment(lws *wsi, int fragment, std::vector<char> &buffer, std::string *text)
{
    const int length = lws_hdr_copy_fragment(wsi, buffer.data(), static_cast<int>(buffer.size()),
                                             WSI_TOKEN_PROTOCOL, fragment);
    if (length < 0)
        return false;
    text->assign(buffer.data(), static_cast<size_t>(length));
    return true;
}

struct Token
{
    size_t offset;
    std::string text;
};

// The comma-separated names of a list, spaces and tabs around them removed.
std::vector<Token> splitList(const std::string &list)
{
    std::vector<Token> tokens;
    size_t begin = 0;
    while (begin <= list.size()) {
        size_t end = list.find(',', begin);
        if (end == std::string::npos)
            end = list.size();
        size_t first = begin;
        size_t last = end;
        while (first < last && (list[first] == ' ' || list[first] == '\t'))
            ++first;
        while (last > first && (list[last - 1] == ' ' || list[last - 1] == '\t'))
            --last;
        if (last > first)
            tokens.push_back(Token { first, list.substr(first, last - first) });
        begin = end + 1;
    }
    return tokens;
}

// Writes the alias over the name at `offset` of the fragment's bytes in this thread's header
// stores. A copy of the same text elsewhere (another connection's request) is told apart by
// re-reading the fragment; a wrong guess is undone at once.
bool rewriteInStore(lws *wsi, int fragment, const std::string &text, size_t offset, std::vector<char> &buffer)
{
    std::string expected = text;
    expected.replace(offset, kNameLength, kAlias);
    for (const Region &region : regions().headerStoresOf(std::this_thread::get_id())) {
        char *const end = region.start + region.size;
        char *hit = std::search(region.start, end, text.begin(), text.end());
        while (hit != end) {
            char *target = hit + offset;
            std::memcpy(target, kAlias, kNameLength);
            std::string reread;
            if (readFragment(wsi, fragment, buffer, &reread) && reread == expected)
                return true;
            std::memcpy(target, kName, kNameLength);
            hit = std::search(hit + 1, end, text.begin(), text.end());
        }
    }
    return false;
}

#endif // KESTRUNE_PROTOCOL_NAME_ALIAS

} // namespace

const char *ProtocolNameAlias::name()
{
    return kName;
}

const char *ProtocolNameAlias::alias()
{
    return kAlias;
}

bool ProtocolNameAlias::enabled()
{
    return KESTRUNE_PROTOCOL_NAME_ALIAS != 0;
}

#if KESTRUNE_PROTOCOL_NAME_ALIAS

void ProtocolNameAlias::install()
{
    static std::once_flag once;
    std::call_once(once, [] { lws_set_allocator(trackingRealloc); });
}

bool ProtocolNameAlias::confirmUpgrade(lws *wsi)
{
    const int total = lws_hdr_total_length(wsi, WSI_TOKEN_PROTOCOL);
    if (total <= 0)
        return true; // no list: the first entry serves the client
    lws_vhost *vhost = lws_get_vhost(wsi);
    std::vector<char> buffer(static_cast<size_t>(total) + 1);
    bool decided = false;
    int winnerFragment = -1;
    std::string winnerText;
    size_t winnerOffset = 0;
    for (int fragment = 0; fragment < kMaxHeaderFragments; ++fragment) {
        std::string text;
        if (!readFragment(wsi, fragment, buffer, &text))
            break;
        for (const Token &token : splitList(text)) {
            if (token.text == kAlias)
                return false; // only this server may use the alias
            if (decided)
                continue;
            if (token.text == kName) {
                decided = true;
                winnerFragment = fragment;
                winnerText = text;
                winnerOffset = token.offset;
            } else if (vhost && lws_vhost_name_to_protocol(vhost, token.text.c_str())) {
                decided = true; // another known name comes first; the library handles it
            }
        }
    }
    if (winnerFragment < 0)
        return true;
    return rewriteInStore(wsi, winnerFragment, winnerText, winnerOffset, buffer);
}

bool ProtocolNameAlias::restoreEchoedName(lws *wsi, const lws_process_html_args *args)
{
    const lws_protocols *protocol = lws_get_protocol(wsi);
    if (!protocol || !protocol->name || std::strcmp(protocol->name, kAlias) != 0)
        return true;
    if (!args || !args->p)
        return false;
    Region region;
    if (!regions().containing(args->p, &region))
        return false;
    const ptrdiff_t reach = std::min<ptrdiff_t>(args->p - region.start, kEchoSearchLimit);
    for (ptrdiff_t back = static_cast<ptrdiff_t>(kNameLength); back <= reach; ++back) {
        char *candidate = args->p - back;
        if (std::memcmp(candidate, kAlias, kNameLength) == 0) {
            std::memcpy(candidate, kName, kNameLength);
            return true;
        }
    }
    return false;
}

#else

void ProtocolNameAlias::install()
{
}

bool ProtocolNameAlias::confirmUpgrade(lws *)
{
    return true;
}

bool ProtocolNameAlias::restoreEchoedName(lws *, const lws_process_html_args *)
{
    return true;
}

#endif // KESTRUNE_PROTOCOL_NAME_ALIAS
