#include "relaylog.h"

#include <cstdio>

namespace relay_server {

LogSink StderrLog()
{
    return [](const QString& line) {
        const QByteArray bytes = (line + u'\n').toLocal8Bit();
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
        std::fflush(stderr);
    };
}

} // namespace relay_server
