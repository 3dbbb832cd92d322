// The relay request, shared by the program and the relay server.
//
// One request is one write on the TCP connection, Windows-1251 bytes with no
// header, length or terminator:
//
//   recipient "89" + 9 bytes | " " | message (1..120) | opening | sender (0..12) | ")"
//
// The opening tells how the send was started; the button form puts "89"
// before the sender inside the signature, the Enter form does not. The relay
// answers, whenever it likes, with the free messages left this hour as plain
// decimal digits and no line end.
#pragma once

#include <string>
#include <string_view>

namespace relay_request {

enum class Form { Button, Enter };

// " (Мой номер - 89" in Windows-1251.
inline constexpr char kButtonOpening[] = "\x20\x28\xCC\xEE\xE9\x20\xED\xEE\xEC\xE5\xF0\x20\x2D\x20\x38\x39";
inline constexpr char kEnterOpening[] = " (My number ";
inline constexpr char kClose = ')';

// The program sends only while the relay's last count is at least this: a
// count of 1 refuses as 0 does. The relay relies on it too, pushing the new
// hour's count to whoever was told less, since they will not ask.
inline constexpr int kFewestToSend = 2;

inline constexpr int kRecipientLength = 11;
inline constexpr int kMaxMessage = 120;
inline constexpr int kMaxSender = 12;

inline constexpr std::string_view Opening(Form form)
{
    return form == Form::Button ? std::string_view(kButtonOpening) : std::string_view(kEnterOpening);
}

inline constexpr int kMaxRequest = kRecipientLength + 1 + kMaxMessage + int(sizeof kButtonOpening - 1) + kMaxSender + 1;

inline std::string Build(std::string_view fullNumber, std::string_view message, std::string_view ownNumber, Form form)
{
    std::string out;
    const std::string_view opening = Opening(form);
    out.reserve(fullNumber.size() + 1 + message.size() + opening.size() + ownNumber.size() + 1);
    out.append(fullNumber).append(1, ' ').append(message).append(opening).append(ownNumber).append(1, kClose);
    return out;
}

} // namespace relay_request
