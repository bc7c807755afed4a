-- Dewarping view modes by name.
UPDATE "vms_camera_user_attributes" SET "dewarping_params" =
    replace(replace(replace("dewarping_params",
        '"viewMode": "0"', '"hStretch": 1, "viewMode": "Horizontal"'),
        '"viewMode": "1"', '"hStretch": 1, "viewMode": "VerticalDown"'),
        '"viewMode": "2"', '"hStretch": 1, "viewMode": "VerticalUp"')
    WHERE "dewarping_params" IS NOT NULL;
UPDATE "vms_layoutitem" SET "dewarping_params" =
    replace(replace(replace("dewarping_params",
        '"viewMode": "0"', '"hStretch": 1, "viewMode": "Horizontal"'),
        '"viewMode": "1"', '"hStretch": 1, "viewMode": "VerticalDown"'),
        '"viewMode": "2"', '"hStretch": 1, "viewMode": "VerticalUp"')
    WHERE "dewarping_params" IS NOT NULL;
