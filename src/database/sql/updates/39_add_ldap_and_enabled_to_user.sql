ALTER TABLE "vms_userprofile" ADD "is_ldap" BOOLEAN NOT NULL DEFAULT 0;
ALTER TABLE "vms_userprofile" ADD "is_enabled" BOOLEAN NOT NULL DEFAULT 1;
