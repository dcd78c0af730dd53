#pragma once

#include "RunningServer.h"

#include <string>

// A plain HTTP server on 127.0.0.1 that answers every GET with an empty 200
// and counts the requests it saw.
class LocalHttpServer {
public:
    LocalHttpServer() {
        FServer.Server().Get(".*", [](const httplib::Request &, httplib::Response &response) {
            response.set_content("", "text/plain");
        });
        FServer.Start();
    }

    int Port() const { return FServer.Port(); }
    int Requests() { return FServer.Requests(); }
    std::string Base() const { return "http://127.0.0.1:" + std::to_string(FServer.Port()); }

private:
    PlainServer FServer;
};
