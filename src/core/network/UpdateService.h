#pragma once

#include "network/RelayAddress.h"

#include "protocol/WireMessage.h"

#include <QCoroTask>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QString>

#include <functional>
#include <optional>
#include <string_view>

class QNetworkAccessManager;

namespace corvane {

// The two requests of the self-update, to the relay's host: the description
// of the latest release ("/version") and its archive ("/download/latest").
// Holds no state and decides nothing; failures are logged and give nothing.
// Requests go through the given network access manager, so they follow its
// proxy settings.
class UpdateService {
public:
    UpdateService(QNetworkAccessManager &network, RelayAddress relay,
                  std::optional<QSslConfiguration> tls = std::nullopt);

    // The release description (a JSON object), or nothing.
    QCoro::Task<std::optional<protocol::Json>> checkVersion();

    // Called after every chunk with the bytes received so far and the
    // announced total (-1 when the server announced none).
    using Progress = std::function<void(qint64 received, qint64 total)>;
    // Writes the archive to `path` (created or emptied once the answer is
    // 200) and returns `path` when the whole body is written, or nothing. A
    // body growing beyond `maxBytes` (when not -1) is cut off as a failure.
    QCoro::Task<std::optional<QString>> downloadUpdate(QString path, Progress onProgress, qint64 maxBytes = -1);

private:
    // A GET of this route on the relay's host, closed after its answer.
    QNetworkRequest request(std::string_view route) const;

    QNetworkAccessManager &m_network;
    RelayAddress m_relay;
    std::optional<QSslConfiguration> m_tls;
};

} // namespace corvane
