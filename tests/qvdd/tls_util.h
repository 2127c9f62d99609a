// TLS in front of the test storage server for qvps:// devices: a CA and a
// server certificate for localhost made by openssl at test time, and socat
// terminating TLS on a loopback port before the plain server.
#pragma once

#include <string>
#include <vector>

#include "remote_util.h"
#include "test_daemon.h"

namespace remt {

// A CA and a server certificate for localhost signed by it, in dir; the
// server's certificate and key together in NAME.pem as socat takes them.
inline bool make_ca_and_server(const std::string &dir, const std::string &name, std::string *log)
{
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string n = name;
    const std::vector<std::string> cmds = {
        "openssl req -x509 " + key + " -keyout " + n + "-ca.key -out " + n + "-ca.crt -days 2 -subj '/CN=qvdd " + n +
            " CA' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign",
        "openssl req " + key + " -keyout " + n + ".key -out " + n + ".csr -subj /CN=localhost",
        "openssl x509 -req -in " + n + ".csr -CA " + n + "-ca.crt -CAkey " + n + "-ca.key -CAcreateserial -days 2 -out " +
            n + ".crt -extfile " + n + ".ext",
    };
    if (!write_file(dir + "/" + n + ".ext", "subjectAltName=DNS:localhost\n")) return false;
    for (const std::string &c : cmds) {
        if (system(("cd " + q(dir) + " && " + c + " >>certs.log 2>&1").c_str()) != 0) {
            *log = c + "\n" + read_file(dir + "/certs.log");
            return false;
        }
    }
    return write_file(dir + "/" + n + ".pem", read_file(dir + "/" + n + ".crt") + read_file(dir + "/" + n + ".key"));
}

// socat with the certificate pem before the plain server on 127.0.0.1:port.
// Both of its legs send at once (nodelay): a request's head and body come
// as two records, and socat's second write would otherwise wait for the
// server's delayed acknowledgement.
inline bool start_socat(test_daemon &tls, const std::string &pem, uint16_t port, const std::string &log)
{
    tls.stop();
    const std::string plain = "TCP:127.0.0.1:" + std::to_string(port);
    return tls.start(
        [&](uint16_t p) {
            return std::vector<std::string>{"socat", "OPENSSL-LISTEN:" + std::to_string(p) +
                                                         ",bind=127.0.0.1,fork,reuseaddr,cert=" + pem + ",verify=0,nodelay",
                                            plain + ",nodelay"};
        },
        log);
}

}  // namespace remt
