// Certificates for trials: a certificate authority of its own, and a server
// certificate for one host name or address that it signs, with the server's
// key. A deployment that faces its users uses its own authority's
// certificates instead; these let a trial, the demo and the tests speak TLS
// with verification as strict as a real deployment's.
#pragma once

#include <QByteArray>
#include <string>
#include <vector>

struct TTrialCertificates {
    QByteArray AuthorityPem;   // the authority's certificate: what clients trust (their CA file)
    QByteArray CertificatePem; // the server's certificate, signed by the authority
    QByteArray KeyPem;         // the server's private key (PKCS #8, unencrypted)
};

// A new authority and a server certificate for name (a DNS name, or an IPv4 or IPv6 address), valid
// from a few minutes ago for days; raises std::runtime_error when OpenSSL cannot make them.
TTrialCertificates MakeTrialCertificates(const QByteArray& name, int days);

// tls-selfsigned --out DIR --name HOST [--days N]: writes DIR/ca.pem, DIR/server.pem and DIR/server.key
// (readable by its owner only), never over files that are there; prints the three paths as JSON.
int TlsSelfSignedCommand(std::vector<std::string> args);
