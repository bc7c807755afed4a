-- The three camera families of ArecontVision are no longer cameras of their own.
DELETE FROM "vms_resourcetype_parents" WHERE "from_resourcetype_id" IN (
    SELECT "id" FROM "vms_resourcetype"
    WHERE "name" IN ('ArecontVision_H264', 'ArecontVision_DN', 'ArecontVision_AI') AND "manufacture_id" = 1);
