// The files of a TLS link on Windows: the CA file as a store for the chain engine, the client
// certificate and its RSA key (PEM, PKCS#8 or PKCS#1) as Schannel takes them.
#include "SchannelFiles.h"

#include "SchannelVerify.h"
#include "ipserial.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace ipserial {

namespace {

using Bytes = std::vector<uint8_t>;

Opened Failure(int code, std::string cause) {
    Opened o;
    o.failure = code;
    o.cause = std::move(cause);
    return o;
}

std::string ReadText(const std::string& path, bool* ok) {
    std::ifstream in(path, std::ios::binary);
    *ok = static_cast<bool>(in);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The first PEM block with this label, as DER; empty when there is none.
Bytes PemBlock(const std::string& text, const std::string& label) {
    const std::string begin = "-----BEGIN " + label + "-----", end = "-----END " + label + "-----";
    const size_t at = text.find(begin);
    if (at == std::string::npos) return {};
    const size_t stop = text.find(end, at);
    if (stop == std::string::npos) return {};
    const std::string block = text.substr(at, stop + end.size() - at);
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
        return {};
    Bytes der(size);
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr))
        return {};
    der.resize(size);
    return der;
}

// One DER element at `at`: its tag, and where its content starts and ends. False when it runs past
// `end` or its length is not one DER allows here.
bool DerElement(const Bytes& der, size_t at, size_t end, uint8_t* tag, size_t* from, size_t* to) {
    if (at + 2 > end) return false;
    *tag = der[at];
    size_t length = der[at + 1];
    size_t header = 2;
    if (length & 0x80) {
        const size_t bytes = length & 0x7F;
        if (bytes == 0 || bytes > 4 || at + 2 + bytes > end) return false;
        length = 0;
        for (size_t i = 0; i < bytes; ++i)
            length = (length << 8) | der[at + 2 + i];
        header += bytes;
    }
    if (length > end - at - header) return false;
    *from = at + header;
    *to = *from + length;
    return true;
}

// The PKCS#1 key inside a PKCS#8 one (SEQUENCE { version, algorithm, OCTET STRING key }), when
// the algorithm is RSA; empty otherwise. Read here rather than by CryptoAPI, which not every
// system's decodes.
Bytes Pkcs1FromPkcs8(const Bytes& der) {
    static const uint8_t kRsaOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                      0xF7, 0x0D, 0x01, 0x01, 0x01};
    uint8_t tag;
    size_t from, to, seqFrom, seqTo;
    if (!DerElement(der, 0, der.size(), &tag, &seqFrom, &seqTo) || tag != 0x30) return {};
    if (!DerElement(der, seqFrom, seqTo, &tag, &from, &to) || tag != 0x02) return {};
    size_t algFrom, algTo;
    if (!DerElement(der, to, seqTo, &tag, &algFrom, &algTo) || tag != 0x30) return {};
    if (algTo - algFrom < sizeof kRsaOid ||
        std::memcmp(der.data() + algFrom, kRsaOid, sizeof kRsaOid) != 0)
        return {};
    if (!DerElement(der, algTo, seqTo, &tag, &from, &to) || tag != 0x04) return {};
    return Bytes(der.begin() + static_cast<ptrdiff_t>(from),
                 der.begin() + static_cast<ptrdiff_t>(to));
}

// An RSA private key (PKCS#8 "PRIVATE KEY" or PKCS#1 "RSA PRIVATE KEY") as CryptoAPI's
// PRIVATEKEYBLOB; empty when the file holds neither.
Bytes RsaKeyBlob(const std::string& text) {
    Bytes pkcs1 = PemBlock(text, "RSA PRIVATE KEY");
    if (pkcs1.empty()) pkcs1 = Pkcs1FromPkcs8(PemBlock(text, "PRIVATE KEY"));
    if (pkcs1.empty()) return {};
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, PKCS_RSA_PRIVATE_KEY,
                             pkcs1.data(), static_cast<DWORD>(pkcs1.size()), 0, nullptr, nullptr,
                             &size))
        return {};
    Bytes blob(size);
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, PKCS_RSA_PRIVATE_KEY,
                             pkcs1.data(), static_cast<DWORD>(pkcs1.size()), 0, nullptr,
                             blob.data(), &size))
        return {};
    blob.resize(size);
    return blob;
}

} // namespace

std::string ClientIdentity::Load(const TlsSettings& tls) {
    if (tls.certFile.empty() != tls.keyFile.empty())
        return "a client certificate needs its key file, and a key its certificate";
    bool ok = false;
    const std::string certText = ReadText(tls.certFile, &ok);
    const Bytes der = ok ? PemBlock(certText, "CERTIFICATE") : Bytes();
    if (der.empty()) return "can not read the client certificate " + tls.certFile;
    cert_ =
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    if (!cert_) return "can not read the client certificate " + tls.certFile;
    const std::string keyText = ReadText(tls.keyFile, &ok);
    if (ok && (keyText.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
               keyText.find("Proc-Type: 4,ENCRYPTED") != std::string::npos))
        return "the client key " + tls.keyFile +
               " is protected by a passphrase; give a key without one";
    const Bytes blob = ok ? RsaKeyBlob(keyText) : Bytes();
    if (blob.empty())
        return "can not read the client key " + tls.keyFile + " (on Windows an RSA key)";
    // A key of this process alone: a container that is never named is never stored, so a
    // process that dies leaves nothing behind in the user's key store. Exportable within
    // the process, as the Schannel of Wine hands the key to its TLS library that way.
    if (!CryptAcquireContextW(&provider_, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL,
                              CRYPT_VERIFYCONTEXT))
        return "the client key could not be held for the handshake";
    HCRYPTKEY key = 0;
    if (!CryptImportKey(provider_, blob.data(), static_cast<DWORD>(blob.size()), 0,
                        CRYPT_EXPORTABLE, &key))
        return "can not read the client key " + tls.keyFile;
    CryptDestroyKey(key);
    // The key must be the certificate's.
    DWORD size = 0;
    CryptExportPublicKeyInfo(provider_, AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, &size);
    Bytes pub(size);
    auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(pub.data());
    if (size == 0 ||
        !CryptExportPublicKeyInfo(provider_, AT_KEYEXCHANGE, X509_ASN_ENCODING, info, &size) ||
        !CertComparePublicKeyInfo(X509_ASN_ENCODING, info, &cert_->pCertInfo->SubjectPublicKeyInfo))
        return "the client key " + tls.keyFile + " is not the certificate's";
    // The certificate takes the provider handle with the key and releases it when freed.
    CERT_KEY_CONTEXT held{};
    held.cbSize = sizeof held;
    held.hCryptProv = provider_;
    held.dwKeySpec = AT_KEYEXCHANGE;
    if (!CertSetCertificateContextProperty(cert_, CERT_KEY_CONTEXT_PROP_ID, 0, &held))
        return "the client certificate could not be given its key";
    provider_ = 0;
    return {};
}

void ClientIdentity::Release() {
    if (provider_) CryptReleaseContext(provider_, 0);
    provider_ = 0;
    if (cert_) CertFreeCertificateContext(cert_);
    cert_ = nullptr;
}

std::unique_ptr<TlsFiles> LoadTlsFiles(const TlsSettings& tls, Opened* failure) {
    auto files = std::make_unique<SchannelFiles>();
    std::string refused;
    if (!tls.caFile.empty() && !(files->anchors = LoadCaStore(tls.caFile, &refused))) {
        *failure = Failure(NSIO_TLS_FILES, refused);
        return nullptr;
    }
    if (!tls.certFile.empty() || !tls.keyFile.empty()) {
        const std::string failed = files->identity.Load(tls);
        if (!failed.empty()) {
            *failure = Failure(NSIO_TLS_FILES, failed);
            return nullptr;
        }
        files->sendsCertificate = true;
    }
    return files;
}

} // namespace ipserial
