-- One history row per camera and time: the newest row of duplicates stays.
DELETE FROM "vms_cameraserveritem" WHERE "id" NOT IN
    (SELECT max("id") FROM "vms_cameraserveritem" GROUP BY "physical_id", "timestamp");
CREATE UNIQUE INDEX "idx_camera_history" ON "vms_cameraserveritem" ("physical_id", "timestamp");
