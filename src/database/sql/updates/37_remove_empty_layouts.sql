-- Layouts without items leave the transaction log (done by the code after this update).
SELECT 1;
