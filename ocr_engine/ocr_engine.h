// OCR engine: the local text detection and recognition pipeline over two ONNX models.
// Callers load ONNX Runtime, validate a configuration, build an engine and run it on
// encoded image bytes; everything else in this folder is private to the engine.
#pragma once

#include "ocr_engine/pipeline/config.h"        // OcrEngineConfig, OcrRunOptions, OcrError
#include "ocr_engine/pipeline/model_description.h"  // OcrModelDescription, ocr_read_model_description
#include "ocr_engine/pipeline/onnx_runtime.h"  // OnnxRuntime, OcrRunControl
#include "ocr_engine/pipeline/rapid_ocr.h"     // OcrEngine, ocr_engine_new, ocr_run_and_assemble
