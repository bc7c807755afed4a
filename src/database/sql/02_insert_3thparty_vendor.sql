-- Camera types of third-party and virtual cameras, carried for deployments that add them
-- by hand; the database manager never runs this script.
INSERT INTO "vms_resourcetype" ("id", "name", "description", "manufacture_id")
    SELECT max("id") + 1, 'THIRD_PARTY Camera', NULL, 13 FROM "vms_resourcetype";
INSERT INTO "vms_resourcetype" ("id", "name", "description", "manufacture_id")
    SELECT max("id") + 1, 'THIRD_PARTY_COMMON', NULL, 13 FROM "vms_resourcetype";
INSERT INTO "vms_resourcetype" ("id", "name", "description", "manufacture_id")
    SELECT max("id") + 1, 'VIRTUAL_CAMERA Camera', NULL, 4 FROM "vms_resourcetype";
INSERT INTO "vms_resourcetype" ("id", "name", "description", "manufacture_id")
    SELECT max("id") + 1, 'VIRTUAL_CAMERA_FILE', NULL, 4 FROM "vms_resourcetype";
INSERT INTO "vms_resourcetype_parents" ("from_resourcetype_id", "to_resourcetype_id")
    SELECT "id", 6 FROM "vms_resourcetype" WHERE "name" IN ('THIRD_PARTY Camera', 'VIRTUAL_CAMERA Camera');
INSERT INTO "vms_resourcetype_parents" ("from_resourcetype_id", "to_resourcetype_id")
    SELECT rt."id", p."id" FROM "vms_resourcetype" rt, "vms_resourcetype" p
    WHERE rt."name" = 'THIRD_PARTY_COMMON' AND p."name" = 'THIRD_PARTY Camera';
INSERT INTO "vms_resourcetype_parents" ("from_resourcetype_id", "to_resourcetype_id")
    SELECT rt."id", p."id" FROM "vms_resourcetype" rt, "vms_resourcetype" p
    WHERE rt."name" = 'VIRTUAL_CAMERA_FILE' AND p."name" = 'VIRTUAL_CAMERA Camera';
INSERT INTO "vms_propertytype" ("id", "resource_type_id", "name", "type", "default_value", "ui", "readonly")
    SELECT (SELECT max("id") + 1 FROM "vms_propertytype"), "id", 'MaxFPS', 1, '30', 0, 0
    FROM "vms_resourcetype" WHERE "name" = 'THIRD_PARTY_COMMON';
INSERT INTO "vms_propertytype" ("id", "resource_type_id", "name", "type", "default_value", "ui", "readonly")
    SELECT (SELECT max("id") + 1 FROM "vms_propertytype"), "id", 'isAudioSupported', 1, '0', 0, 0
    FROM "vms_resourcetype" WHERE "name" = 'VIRTUAL_CAMERA_FILE';
