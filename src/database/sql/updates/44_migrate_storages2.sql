-- Share paths in URL form.
UPDATE "vms_resource" SET "url" = replace("url", '@/%5C%5C', '@')
    WHERE "id" IN (SELECT "resource_ptr_id" FROM "vms_storage");
UPDATE "vms_resource" SET "url" = 'smb://' || substr("url", 3)
    WHERE "id" IN (SELECT "resource_ptr_id" FROM "vms_storage") AND substr("url", 1, 2) = '\\';
