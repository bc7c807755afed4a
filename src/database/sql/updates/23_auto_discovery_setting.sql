-- "all" vendors disabled keeps partial discovery.
UPDATE "vms_kvpair" SET "value" = 'all=partial' WHERE "name" = 'disabledVendors' AND "value" = 'all';
