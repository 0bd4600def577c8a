// "/download/latest": the latest release's archive, streamed from the releases directory.
#include "api/RelayApi.h"
#include "metrics/Metrics.h"

#include <boost/beast/http/file_body.hpp>

namespace corvane::relay {

http::message_generator RelayApi::download(const Request &request)
{
    // releases_.latest() may give nothing; file then stays empty and the same 404 follows as when
    // the archive cannot be opened, so a client cannot tell the two cases apart.
    auto release = releases_.latest();
    std::optional<std::filesystem::path> file;
    if (release) {
        file = release->archive;
    }
    // Records the status once per request, and only when metrics are attached; every return path
    // below calls it exactly once before returning.
    auto count = [&](unsigned status) {
        if (metrics_) {
            metrics_->countRequest(pathOf(request.target()), status);
        }
    };
    if (!file) {
        count(404);
        return http::message_generator(errorResponse(request, http::status::not_found, "no release"));
    }
    http::file_body::value_type body;
    boost::beast::error_code ec;
    // Opening the archive in scan mode before any response is built turns a missing or unreadable
    // file into a 404 rather than a 200 with a broken body.
    body.open(file->c_str(), boost::beast::file_mode::scan, ec);
    if (ec) {
        count(404);
        return http::message_generator(errorResponse(request, http::status::not_found, "no release"));
    }
    count(200);
    http::response<http::file_body> response{http::status::ok, request.version()};
    response.set(http::field::server, "corvane-relay");
    response.set(http::field::content_type, "application/zip");
    response.set(http::field::content_disposition,
                 "attachment; filename=\"" + file->filename().string() + "\"");
    response.keep_alive(request.keep_alive());
    response.body() = std::move(body);
    // With a file body, prepare_payload sets Content-Length from the size of the opened file.
    response.prepare_payload();
    return http::message_generator(std::move(response));
}

} // namespace corvane::relay
