-- Storage paths with a drive letter use the separator of their system.
UPDATE "vms_resource" SET "url" = replace("url", '/', '\')
    WHERE "id" IN (SELECT "resource_ptr_id" FROM "vms_storage") AND substr("url", 2, 1) = ':';
