#pragma once

#include <QtGlobal>

// Tests and benchmarks talk to servers of their own on 127.0.0.1 only, never
// through a proxy the machine may name.
inline void TalkDirectly() {
    for (const char *name :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
        qunsetenv(name);
}
