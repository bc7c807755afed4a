-- Two camera models of ONVIF devices, unless the vendor list already has them; their ids
-- are set by the code after this script.
INSERT INTO "vms_resourcetype" ("id", "name", "description", "manufacture_id")
    SELECT max("id") + 1, 'PANORAMIC', NULL, 12 FROM "vms_resourcetype"
    WHERE NOT EXISTS (SELECT 1 FROM "vms_resourcetype" WHERE "name" = 'PANORAMIC' AND "manufacture_id" = 12);
INSERT INTO "vms_resourcetype" ("id", "name", "description", "manufacture_id")
    SELECT max("id") + 1, 'IPNC', NULL, 12 FROM "vms_resourcetype"
    WHERE NOT EXISTS (SELECT 1 FROM "vms_resourcetype" WHERE "name" = 'IPNC' AND "manufacture_id" = 12);
INSERT OR IGNORE INTO "vms_resourcetype_parents" ("from_resourcetype_id", "to_resourcetype_id")
    SELECT rt."id", p."id" FROM "vms_resourcetype" rt, "vms_resourcetype" p
    WHERE rt."name" IN ('PANORAMIC', 'IPNC') AND rt."manufacture_id" = 12
        AND p."name" = 'ONVIF' AND p."manufacture_id" = 12;
