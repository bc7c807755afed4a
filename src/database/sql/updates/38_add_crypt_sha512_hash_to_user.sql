ALTER TABLE "vms_userprofile" ADD "crypt_sha512_hash" varchar(128) NOT NULL DEFAULT '';
