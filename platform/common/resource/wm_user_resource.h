// WmUserResource: the host's user resource: a user account with its credentials, the
// stored password hash ("md5$" salt "$" MD5(salt + password), lower-case hex), the HTTP
// Digest HA1 (MD5 of "name:realm:password") and the realm it was made for. Made from a
// user record and written back into one. Its fields are guarded like every resource's;
// the password set for generateHash belongs to the thread that sets it. Nothing here
// logs: every member but the name is a secret.
#pragma once

#include "common/api/api_user_data.h"
#include "wm_resource.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

// A user name as names are compared for uniqueness: brought to Unicode compatibility form
// (NFKC, so full-width and other look-alike forms become the plain letters), blanks at
// either end dropped, ASCII letters folded to lower case. Two users whose names give the
// same key have one name: "op ", "OP" and the full-width "ｏｐ" are all "op".
// Logins find a user by a narrower rule (ASCII case only), so a key shared by no two
// users also keeps every login apart.
QString userNameKey(const QString& name);

class WmUserResource: public WmRecordResource<ec2::ApiUserData>
{
public:
    WmUserResource() = default;
    explicit WmUserResource(const ec2::ApiUserData& data);

    bool isAdmin() const { return record().isAdmin; }

    // True when the stored hash is of this password.
    bool checkPassword(const QString& password) const;
    // Keeps the password for generateHash; nothing else changes yet.
    void setPassword(const QString& password);
    // The password last set (secret; empty when none was).
    QString getPassword() const;
    // Hash (with a new random salt) and digest of the password set, for this process's realm.
    void generateHash();
    void setHash(const QByteArray& hash);
    // isValidated false: the digest is taken as configured, not checked against a password.
    void setDigest(const QByteArray& digest, bool isValidated = false);

    QString realm() const { return record().realm; }
    QByteArray hash() const { return record().hash; }
    QByteArray digest() const { return record().digest; }

    // The record with the current credentials.
    ec2::ApiUserData toApiData() const { return record(); }

private:
    QString m_password;
};
