-- The realm the stored digest was made for.
ALTER TABLE "vms_userprofile" ADD "realm" varchar(128) NOT NULL DEFAULT 'Vandrel';
