/*
 * Converts text between the UTF-16 of Win32 and the Windows-1251 or UTF-8 bytes used elsewhere,
 * and puts system error codes into words. The conversions hand the work to the shared text and
 * code page functions and only adapt the types. Error texts come from Windows first, with a
 * built-in English table for socket codes it has no text for.
 */
#include "platform/win32/wintext.h"

#include "platform/core/text.h"
#include "protocol/windows1251.h"

#include <windows.h>

namespace win32 {
namespace {

// wchar_t has 16 bits on Windows, so the units are the same and only the type differs. Nothing is
// copied: the view lasts no longer than the text it was made from.
std::u16string_view AsU16(std::wstring_view text)
{
    return { reinterpret_cast<const char16_t*>(text.data()), text.size() };
}

struct WinsockText {
    int code;
    const char* text;
};

// As Windows words them, for the codes a client socket can meet.
constexpr WinsockText kWinsockTexts[] = {
    { 10004, "A blocking operation was interrupted by a call to WSACancelBlockingCall" },
    { 10009, "The file handle supplied is not valid" },
    { 10013, "An attempt was made to access a socket in a way forbidden by its access permissions" },
    { 10014, "The system detected an invalid pointer address in attempting to use a pointer argument in a call" },
    { 10022, "An invalid argument was supplied" },
    { 10024, "Too many open sockets" },
    { 10035, "A non-blocking socket operation could not be completed immediately" },
    { 10036, "A blocking operation is currently executing" },
    { 10037, "An operation was attempted on a non-blocking socket that already had an operation in progress" },
    { 10038, "An operation was attempted on something that is not a socket" },
    { 10039, "A required address was omitted from an operation on a socket" },
    { 10040,
        "A message sent on a datagram socket was larger than the internal message buffer or some other network "
        "limit, or the buffer used to receive a datagram into was smaller than the datagram itself" },
    { 10047, "An address incompatible with the requested protocol was used" },
    { 10048, "Only one usage of each socket address (protocol/network address/port) is normally permitted" },
    { 10049, "The requested address is not valid in its context" },
    { 10050, "A socket operation encountered a dead network" },
    { 10051, "A socket operation was attempted to an unreachable network" },
    { 10052,
        "The connection has been broken due to keep-alive activity detecting a failure while the operation was in "
        "progress" },
    { 10053, "An established connection was aborted by the software in your host machine" },
    { 10054, "An existing connection was forcibly closed by the remote host" },
    { 10055,
        "An operation on a socket could not be performed because the system lacked sufficient buffer space or "
        "because a queue was full" },
    { 10056, "A connect request was made on an already connected socket" },
    { 10057,
        "A request to send or receive data was disallowed because the socket is not connected and (when sending "
        "on a datagram socket using a sendto call) no address was supplied" },
    { 10058,
        "A request to send or receive data was disallowed because the socket had already been shut down in that "
        "direction with a previous shutdown call" },
    { 10060,
        "A connection attempt failed because the connected party did not properly respond after a period of "
        "time, or established connection failed because connected host has failed to respond" },
    { 10061, "No connection could be made because the target machine actively refused it" },
    { 10064, "A socket operation failed because the destination host was down" },
    { 10065, "A socket operation was attempted to an unreachable host" },
    { 10091,
        "WSAStartup cannot function at this time because the underlying system it uses to provide network "
        "services is currently unavailable" },
    { 10093, "Either the application has not called WSAStartup, or WSAStartup failed" },
};

} // namespace

// The string gets its full length first, because DecodeInto is given only a pointer to write to.
// One byte makes one UTF-16 unit: 0xC0 becomes U+0410, the Cyrillic capital A.
std::wstring WideFromWindows1251(std::string_view bytes)
{
    std::wstring out(bytes.size(), L'\0');
    windows1251::DecodeInto(bytes, reinterpret_cast<char16_t*>(out.data()));
    return out;
}

// One byte for each UTF-16 unit, so the result is as long as the input; TypedChar in the edit
// control counts on that when it takes the front of a one-character text.
std::string Windows1251FromWide(std::wstring_view text)
{
    std::string out(text.size(), '\0');
    windows1251::EncodeInto(AsU16(text), out.data());
    return out;
}

bool CanEncode(wchar_t c) { return windows1251::CanEncode(char16_t(c)); }

std::wstring WideFromUtf8(std::string_view utf8)
{
    const std::u16string wide = platform::Utf16FromUtf8(utf8);
    // Copied unit by unit, as u16string and wstring are separate types even where their units have
    // the same size.
    return { wide.begin(), wide.end() };
}

std::string Utf8FromWide(std::wstring_view text) { return platform::Utf8FromUtf16(AsU16(text)); }

// Gives an empty view for a code not in the table. The view points at a string literal, so it
// stays valid for the whole run.
std::string_view WinsockEnglishText(int code)
{
    for (const WinsockText& t : kWinsockTexts)
        if (t.code == code)
            return t.text;
    return {};
}

// Asks Windows for the text, trims it, and turns to the socket table only if nothing is left.
// "Access is denied. " becomes "Access is denied". A code that neither source knows gives an empty
// string.
std::string SystemErrorText(unsigned long code)
{
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in `buffer`, hence
    // the cast of a pointer to a pointer; LocalFree must release it. IGNORE_INSERTS leaves marks
    // such as %1 as they are, since no arguments are passed, and MAX_WIDTH_MASK leaves out the
    // line breaks put in for width.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
            | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
        nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // On failure `buffer` is still null and n is 0, which makes an empty text.
    std::wstring text(buffer ? buffer : L"", n);
    if (buffer)
        LocalFree(buffer);
    // As the old class library trimmed it: no trailing spaces, line ends or full stops.
    while (!text.empty() && (text.back() <= L' ' || text.back() == L'.'))
        text.pop_back();
    if (text.empty()) {
        const std::string_view english = WinsockEnglishText(int(code));
        if (!english.empty())
            return std::string(english);
    }
    return Utf8FromWide(text);
}

} // namespace win32
