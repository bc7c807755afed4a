-- Two camera models of ISD; their ids are set by the code after this script.
INSERT INTO "vms_resourcetype" ("id", "name", "description", "manufacture_id")
    SELECT max("id") + 1, 'XMS-AF-3M', NULL, 10 FROM "vms_resourcetype";
INSERT INTO "vms_resourcetype" ("id", "name", "description", "manufacture_id")
    SELECT max("id") + 1, 'JMS-AF-1080P', NULL, 10 FROM "vms_resourcetype";
INSERT INTO "vms_resourcetype_parents" ("from_resourcetype_id", "to_resourcetype_id")
    SELECT rt."id", p."id" FROM "vms_resourcetype" rt, "vms_resourcetype" p
    WHERE rt."name" IN ('XMS-AF-3M', 'JMS-AF-1080P') AND rt."manufacture_id" = 10
        AND p."name" = 'ISDcam' AND p."manufacture_id" = 10;
