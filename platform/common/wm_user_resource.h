// WmUserResource: the credentials of one user account as the host's user resource keeps
// them: the stored password hash ("md5$" salt "$" MD5(salt + password), lower-case hex),
// the HTTP Digest HA1 (MD5 of "name:realm:password") and the realm it was made for.
// Made from a user record and written back into one. A value type; any thread. Nothing
// here logs: every member but the name is a secret.
#pragma once

#include "common/api/api_user_data.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

class WmUserResource
{
public:
    explicit WmUserResource(const ec2::ApiUserData& data);

    // True when the stored hash is of this password.
    bool checkPassword(const QString& password) const;
    // Keeps the password for generateHash; nothing else changes yet.
    void setPassword(const QString& password);
    // Hash (with a new random salt) and digest of the password set, for this process's realm.
    void generateHash();
    void setHash(const QByteArray& hash);
    // isValidated false: the digest is taken as configured, not checked against a password.
    void setDigest(const QByteArray& digest, bool isValidated = false);

    QString realm() const { return m_data.realm; }
    const QByteArray& hash() const { return m_data.hash; }
    const QByteArray& digest() const { return m_data.digest; }

    // The record with the current credentials.
    ec2::ApiUserData toApiData() const { return m_data; }

private:
    ec2::ApiUserData m_data;
    QString m_password;
};
