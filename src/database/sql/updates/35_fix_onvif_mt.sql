-- An empty motion-type list is no list: the camera's type default applies.
DELETE FROM "vms_kvpair" WHERE "name" = 'supportedMotion' AND ("value" = '' OR "value" IS NULL);
