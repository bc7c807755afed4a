-- History rows name their server by id (the code converts the text ids before this script).
CREATE TABLE "vms_cameraserveritem_new" (
    "server_guid" BLOB(16) NOT NULL,
    "timestamp" integer NOT NULL,
    "physical_id" varchar(200) NOT NULL,
    "id" integer PRIMARY KEY AUTOINCREMENT
);
INSERT INTO "vms_cameraserveritem_new" ("server_guid", "timestamp", "physical_id", "id")
    SELECT "server_guid", "timestamp", "physical_id", "id" FROM "vms_cameraserveritem";
DROP TABLE "vms_cameraserveritem";
ALTER TABLE "vms_cameraserveritem_new" RENAME TO "vms_cameraserveritem";
