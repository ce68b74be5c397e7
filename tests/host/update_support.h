/*
 * Prepares what tests need to sign updates and serve them over TLS on this machine. The first call
 * of material() fills a folder by running command-line tools, and later calls return that same
 * Material. Its pubkey_setting() and sign() then turn key and signature files into base64 text.
 */
#pragma once

// Test material of the update flow: a throwaway certificate authority and a
// loopback server certificate (openssl), and minisign keys and signatures
// made at test time (Debian's minisign).

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/base64.h"
#include "tests_support.h"

namespace update_support {

namespace fs = std::filesystem;

inline bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Keeps spaces and shell characters literal; the text itself must hold no single quote.
inline std::string shell_quoted(const fs::path& path) { return "'" + path.string() + "'"; }

struct Material {
    fs::path dir;
    fs::path ca, cert, key; // PEM
    fs::path public_key, secret_key, other_secret_key;

    // The public-key file as the updater section carries it: base64 of the whole file.
    std::string pubkey_setting() const { return platform::base64_encode(testing_support::read_file(public_key)); }

    // The signature file of `file`, base64, with this trusted comment.
    std::string sign(
        const fs::path& file, const std::string& trusted, bool legacy = false, bool other_key = false) const
    {
        const fs::path signature = file.string() + ".minisig";
        // An older signature has to go first, so that the file read below can only come from this
        // run.
        fs::remove(signature);
        const std::string command = "minisign -S " + std::string(legacy ? "-l " : "") + "-s "
            + shell_quoted(other_key ? other_secret_key : secret_key) + " -m " + shell_quoted(file) + " -x "
            + shell_quoted(signature) + " -t " + shell_quoted(trusted);
        // An empty string tells the caller that minisign did not sign.
        if (!run(command)) return {};
        return platform::base64_encode(testing_support::read_file(signature));
    }
};

inline const Material& material()
{
    static const Material made = [] {
        Material m;
        // The process id gives each running test process its own folder, and remove_all clears
        // what an earlier process with the same id left.
        m.dir = fs::temp_directory_path() / ("korvel-update-material-" + std::to_string(::getpid()));
        fs::remove_all(m.dir);
        fs::create_directories(m.dir);
        m.ca = m.dir / "ca.pem";
        m.cert = m.dir / "server.pem";
        m.key = m.dir / "server.key";
        m.public_key = m.dir / "release.pub";
        m.secret_key = m.dir / "release.key";
        m.other_secret_key = m.dir / "other.key";
        const auto d = shell_quoted(m.dir);
        run("cd " + d
            + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key "
              "-out ca.pem -days 2 -subj '/CN=Korvel test CA'");
        run("cd " + d
            + " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key "
              "-out server.csr -subj '/CN=127.0.0.1'");
        // A client that connects by address looks for the IP in subjectAltName, so it has to stand
        // there. The file must exist before the signing step below reads it.
        testing_support::write_file(m.dir / "ext.cnf", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
        run("cd " + d
            + " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
              "-days 2 -extfile ext.cnf");
        // With -W the secret keys have no password, so signing runs without a prompt.
        run("minisign -G -W -p " + shell_quoted(m.public_key) + " -s " + shell_quoted(m.secret_key));
        run("minisign -G -W -p " + shell_quoted(m.dir / "other.pub") + " -s " + shell_quoted(m.other_secret_key));
        return m;
    }();
    return made;
}

} // namespace update_support
