// Head pose from seven landmarks: a fixed 3-D face model fitted to the image
// points by EPnP, with a pinhole camera derived from the landmarks, and the
// small single-precision linear algebra that the fit needs. Every buffer
// comes from the handle's arena; only the QR solve keeps two scratch arrays
// on the stack. Codes: 0 success, -1 failed check or arena shortage, -3 null
// inputs, -4 null handle.
#pragma once

#include "libfacealign/include/face_align.h"
#include "libfacealign/src/memblock.h"
#include "libfacealign/src/regress.h"

// The pose call exists in the 28-landmark build only.
namespace faln {

// A (m x n) = U^T diag(W) V: W gets n values in decreasing order, U the n
// left vectors as rows (n x m), V the right vectors as rows (n x n).
void svd(const float* A, float* W, float* U, float* V, int m, int n);
// Pseudo-inverse of an n x n matrix. A singular matrix leaves out as it was.
int matInvert(Memblock* mb, const float* A, float* out, int n);
// Least-squares x (n x bcols) of A x = b, A m x n. Singular A leaves x alone.
int solveLinear(Memblock* mb, const float* A, int m, int n, const float* b,
                int bcols, float* x);
// Householder least squares of A X = b (nr >= nc); A and b are overwritten.
// A zero column, or more rows than the stack scratch holds, leaves X alone.
void qr_solve(float* A, int nr, int nc, float* b, float* X);
void mulTransposed(const float* A, float* out, int rows, int n);
float dist2(const float* a, const float* b);
float dot(const float* a, const float* b);
float hypot(float a, float b);
void swap(float* a, float* b);

// The solver's working record; it binds by field order.
struct FA_EPNP_PARA {
  const float* modelPoints;  // n x 3
  const float* imagePoints;  // n x 2
  const float* intrinsics;   // fu, fv, uc, vc
  float* alphas;             // n x 4
  float* pcs;                // n x 3
  float* cws;                // 4 x 3
  float* ccs;                // 4 x 3
  Memblock* mb;
  int n;
};

int choose_control_points(FA_EPNP_PARA* p);
int compute_barycentric_coordinates(FA_EPNP_PARA* p);
void fill_M(const FA_EPNP_PARA* p, float* M);
void compute_L_6x10(const float* ut, float* L);
void compute_rho(const FA_EPNP_PARA* p, float* rho);
int find_betas_approx_1(FA_EPNP_PARA* p, const float* L, const float* rho, float* betas);
int find_betas_approx_2(FA_EPNP_PARA* p, const float* L, const float* rho, float* betas);
int find_betas_approx_3(FA_EPNP_PARA* p, const float* L, const float* rho, float* betas);
void compute_A_and_b_gauss_newton(const float* L, const float* rho, const float* betas,
                                  float* A, float* b);
void gauss_newton(const float* L, const float* rho, float* betas);
void compute_ccs_pcs(FA_EPNP_PARA* p, const float* betas, const float* ut);
int estimate_R_and_t(FA_EPNP_PARA* p, float* R, float* t);
float reprojection_error(const FA_EPNP_PARA* p, const float* R, const float* t);
int compute_R_and_t(FA_EPNP_PARA* p, const float* ut, const float* betas, float* R,
                    float* t, float* error);

// EPnP over n points; R gets the row-major rotation of the best candidate.
int solvePNP(AlignDetector* h, const float* modelPoints, const float* imagePoints,
             const float* intrinsics, int n, float* R);

void getImagePoint(const FA_SHAPE* shape, float* out);
void setInternalPara(const float* points, float* intrinsics);
// Rotation to whole degrees, truncated toward zero. Non-finite angles leave
// the pose untouched and answer -1.
int sloveAngle(const float* R, FA_POSE* pose);

int solvePose(AlignDetector* h, FA_SHAPE* shape, FA_POSE* pose);

// The fixed face model, point i for landmark i.
extern const float kFaceModel[7 * 3];

}  // namespace faln
