-- Network storages are SMB shares.
UPDATE "vms_resource" SET "url" = 'smb://' || substr("url", 8)
    WHERE "id" IN (SELECT "resource_ptr_id" FROM "vms_storage") AND "url" LIKE 'file://%';
